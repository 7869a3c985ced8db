# Build speed: what every translation unit parses again and again.
#
# Almost half of a test file's compile time is parsing the standard library
# (C++23 headers), the JSON library and GoogleTest. Two precompiled headers,
# one for the packages under src/ and one for the tests, are built once and
# reused by every target of their kind (REUSE_FROM), so they cost one compile
# each rather than one per target.
#
# Test code is compiled at -O1 with line tables only (-g1): the code under
# test keeps the build type's flags, the tests themselves lose nothing they
# check, and their compile time drops by about a third.
#
#   status_use_pch(<target> SRC|TEST)
#
# STATUS_PCH=OFF builds without them (the result is the same program).

option(STATUS_PCH "Precompiled headers for src/ and tests/" ON)
set(STATUS_TEST_COMPILE_OPTIONS -O1 -g1)

# Harmless on 64-bit targets (off_t is 64 bits there already), but some
# dependencies' pkg-config files add it and others do not; a precompiled header
# is only taken by a translation unit that agrees with it on such macros.
add_compile_definitions(_FILE_OFFSET_BITS=64)

set(_status_pch_common
    <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <expected>
    <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <sstream> <string> <string_view>
    <thread> <unordered_map> <unordered_set> <utility> <variant> <vector> <nlohmann/json.hpp>)

if(STATUS_PCH)
  # ccache takes a precompiled header only with these sloppiness settings.
  if(CCACHE_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${CCACHE_PROGRAM})
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/status_pch.cpp "// The donor of the shared precompiled headers.\n")
  add_library(status_pch_src OBJECT ${CMAKE_BINARY_DIR}/status_pch.cpp)
  target_link_libraries(status_pch_src PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(status_pch_src PRIVATE ${_status_pch_common})

  add_library(status_pch_test OBJECT ${CMAKE_BINARY_DIR}/status_pch.cpp)
  target_link_libraries(status_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_compile_options(status_pch_test PRIVATE ${STATUS_TEST_COMPILE_OPTIONS})
  target_precompile_headers(status_pch_test PRIVATE ${_status_pch_common} <gtest/gtest.h> <gmock/gmock.h>)
endif()

function(status_use_pch target kind)
  if(kind STREQUAL "TEST")
    target_compile_options(${target} PRIVATE ${STATUS_TEST_COMPILE_OPTIONS})
  endif()
  if(NOT STATUS_PCH)
    return()
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM status_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM status_pch_src)
  endif()
endfunction()
