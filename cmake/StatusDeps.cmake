# Every dependency comes from Debian packages; scripts/install-deps.sh installs them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(CLI11 QUIET)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(LIBMONGOC REQUIRED IMPORTED_TARGET libmongoc-1.0)
pkg_check_modules(LIBBSON REQUIRED IMPORTED_TARGET libbson-1.0)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBRABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBMOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)

# Call stacks recorded in errors: the addr2line back end gives file and line
# without extra link-time libraries beyond libdl.
add_library(status_stacktrace INTERFACE)
target_compile_definitions(status_stacktrace INTERFACE BOOST_STACKTRACE_USE_ADDR2LINE)
target_link_libraries(status_stacktrace INTERFACE ${CMAKE_DL_LIBS})
