# The libFuzzer build (-DSTATUS_FUZZ=ON, with clang): every library is
# compiled with coverage instrumentation and AddressSanitizer +
# UndefinedBehaviorSanitizer, and the targets under fuzz/ are linked with the
# libFuzzer driver. scripts/fuzz.sh configures, builds and runs it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "STATUS_FUZZ needs clang (CXX=clang++-16 CC=clang-16); found ${CMAKE_CXX_COMPILER_ID}")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  # libstdc++ 12 builds std::expected on constrained special members, which
  # clang supports from 16 on.
  message(FATAL_ERROR "STATUS_FUZZ needs clang 16 or later; found ${CMAKE_CXX_COMPILER_VERSION}")
endif()
if(NOT STATUS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "STATUS_FUZZ brings its own sanitizers: leave STATUS_SANITIZE empty")
endif()

# Clang 16 implements what <expected> needs but still announces the older
# concepts level, so libstdc++ 12 would leave std::expected out. Later clangs
# announce 202002L themselves.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# The build type scripts/fuzz.sh uses: light optimisation (quicker to build,
# still fast to run), line tables for the sanitizers' reports, and the
# assertions of the code left on.
set(CMAKE_CXX_FLAGS_FUZZ "-O1 -gline-tables-only")
set(CMAKE_C_FLAGS_FUZZ "-O1 -gline-tables-only")
