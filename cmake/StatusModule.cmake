# Helpers that keep every package's CMakeLists.txt to a few lines.
#
#   status_package(service/redisdb SOURCES client.cpp DEPS service_errors hiredis::hiredis)
#     -> library target `service_redisdb` (path with "/" turned into "_").
#   status_test(service/redisdb SOURCES client_test.cpp DEPS service_redisdb [SERVER])
#     -> test executable `test_service_redisdb`, registered with CTest.
#        SERVER marks a test that needs the local server stack (label "server").
#
# Every target sees `src/` as its include root: #include "service/errors/error.h".

function(status_target_name out path)
  string(REPLACE "/" "_" name "${path}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(status_package path)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  status_target_name(target "${path}")
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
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
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
  if(ARG_SERVER)
    set_tests_properties(${name} PROPERTIES LABELS "server" TIMEOUT ${ARG_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES LABELS "unit" TIMEOUT ${ARG_TIMEOUT})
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
