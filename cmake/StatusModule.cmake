# Helpers that keep every package's CMakeLists.txt to a few lines.
#
#   status_package(service/redisdb SOURCES client.cpp DEPS service_errors hiredis::hiredis
#                  PRIVATE_HEADERS engine.h PRIVATE_DEPS OpenSSL::Crypto)
#     -> library target `service_redisdb` (path with "/" turned into "_").
#   status_test(service/redisdb SOURCES client_test.cpp DEPS service_redisdb [SERVER])
#     -> test executable `test_service_redisdb`, registered with CTest.
#        SERVER marks a test that needs the local server stack (label "server").
#
# A package exports only its own public headers: the *.h of its folder (not
# those of sub-folders, which are packages of their own) minus
# PRIVATE_HEADERS, under the same paths as in src/
# (#include "service/errors/error.h"). A target sees the public headers of
# the packages it links and of what they link in turn, and no other: a
# header of a package it does not link is not found. The package's own
# sources also see its private headers. DEPS are linked PUBLIC (their headers
# may show in the package's public headers), PRIVATE_DEPS only into the
# package. Tests and fuzz targets see all of src/: they may reach internals.

function(status_target_name out path)
  string(REPLACE "/" "_" name "${path}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Builds the include trees of one package at configure time: links to its
# public headers under ${CMAKE_BINARY_DIR}/include/<target>/<path>/ and to
# its private ones under ${CMAKE_BINARY_DIR}/include-private/<target>/<path>/.
# Adding or removing a header of the folder configures again.
function(status_package_headers target path private_headers public_root private_root)
  set(dir ${PROJECT_SOURCE_DIR}/src/${path})
  if(NOT IS_DIRECTORY ${dir})
    message(FATAL_ERROR "status_package(${path}): no folder src/${path}")
  endif()
  file(GLOB headers RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*.h)
  foreach(h IN LISTS private_headers)
    if(NOT h IN_LIST headers)
      message(FATAL_ERROR "status_package(${path}): private header ${h} is not in src/${path}")
    endif()
  endforeach()
  # From scratch each time, so a header removed or made private disappears.
  file(REMOVE_RECURSE ${public_root} ${private_root})
  file(MAKE_DIRECTORY ${public_root}/${path})
  foreach(h IN LISTS headers)
    if(h IN_LIST private_headers)
      file(MAKE_DIRECTORY ${private_root}/${path})
      file(CREATE_LINK ${dir}/${h} ${private_root}/${path}/${h} SYMBOLIC)
    else()
      file(CREATE_LINK ${dir}/${h} ${public_root}/${path}/${h} SYMBOLIC)
    endif()
  endforeach()
endfunction()

function(status_package path)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;PRIVATE_HEADERS" ${ARGN})
  status_target_name(target "${path}")
  set(public_root ${CMAKE_BINARY_DIR}/include/${target})
  set(private_root ${CMAKE_BINARY_DIR}/include-private/${target})
  status_package_headers(${target} "${path}" "${ARG_PRIVATE_HEADERS}" ${public_root} ${private_root})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${public_root})
    if(ARG_PRIVATE_HEADERS)
      target_include_directories(${target} PRIVATE ${private_root})
    endif()
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    status_use_pch(${target} SRC)
  else()
    if(ARG_PRIVATE_HEADERS OR ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "status_package(${path}): a package without sources has nothing private")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${public_root})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(status_test path)
  cmake_parse_arguments(ARG "SERVER" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  status_target_name(name "${path}")
  set(target test_${name})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} status_testing GTest::gtest GTest::gmock GTest::gtest_main)
  status_use_pch(${target} TEST)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
  if(ARG_SERVER)
    set_tests_properties(${name} PROPERTIES LABELS "server" TIMEOUT ${ARG_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES LABELS "unit" TIMEOUT ${ARG_TIMEOUT})
  endif()
  # Under the thread sanitizer every test leaves aside what happens inside
  # the uninstrumented libraries named in tests/tsan.supp.
  if(STATUS_SANITIZE STREQUAL "thread")
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
                         "TSAN_OPTIONS=string_append: suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
endfunction()

# Adds every folder below `root` that holds a CMakeLists.txt, so packages never
# have to be listed by hand in a shared file.
function(status_add_tree root)
  file(GLOB_RECURSE lists RELATIVE ${root} CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${root}/${dir} ${CMAKE_CURRENT_BINARY_DIR}/${dir})
  endforeach()
endfunction()
