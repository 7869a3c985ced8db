#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test,
# with the local server stack started for the run and stopped afterwards.
#
#   scripts/test.sh                 # all tests
#   STATUS_SANITIZE=address scripts/test.sh   # ASan+UBSan build in build-address/
#   STATUS_SANITIZE=thread  scripts/test.sh   # TSan build in build-thread/
#
# The plain run also builds the fuzz targets (clang, build-fuzz/) and runs
# each for a few seconds (STATUS_FUZZ_SECONDS, default 3), so a fuzz build
# that no longer compiles, or an input the seeds already reach that now
# crashes, fails the run; scripts/fuzz.sh is the longer search. Run as root,
# it also runs the network-partition tests (STATUS_TEST_PARTITION=0: not).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh
# Every C++ file as clang-format-14 makes it, before anything is built.
scripts/check-format.sh

# Compiler cache keyed on paths relative to the checkout, so a fresh clone
# reuses what an earlier build compiled.
export CCACHE_BASEDIR=$repo
# Debug information names the build folder; leaving it out of the cache key
# lets another checkout reuse the objects (the paths in them are harmless).
export CCACHE_NOHASHDIR=true

san=${STATUS_SANITIZE:-}
# An undefined-behaviour report fails its test instead of scrolling past.
# (The thread sanitizer's suppressions, tests/tsan.supp, come with every
# test of a thread-sanitizer build.)
# Leak checking on (the sanitizer's default on Linux, said here so the run
# does not depend on it); an ASAN_OPTIONS from the environment comes after.
if [ "$san" = address ]; then
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}"
  export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi
build=${STATUS_BUILD_DIR:-build${san:+-$san}}
cmake -S . -B "$build" -G Ninja -DSTATUS_SANITIZE="$san" >/dev/null
# Every public header compiles alone and reaches no C library (the
# configuration above made the trees of public headers it reads).
scripts/check-headers.sh "$build"
ninja -C "$build"

export STATUS_STACK_DIR=${STATUS_STACK_DIR:-$repo/.stack-test}
trap '"$repo/scripts/stack.sh" stop || echo "stack: stop failed" >&2' EXIT
# A failed start ends the run here (set -e sees the assignment fail).
stack_env=$("$repo/scripts/stack.sh" start)
eval "$stack_env"

(cd "$build" && ctest --output-on-failure --timeout 600 -j2 -LE partition)

# The partitions (the service in a network namespace of its own, the store,
# Redis and the broker cut off in turn) need root for ip and nft; as root
# they run by themselves after the rest, STATUS_TEST_PARTITION=0 leaves
# them out.
if [ -z "$san" ] && [ "$(id -u)" -eq 0 ] && [ "${STATUS_TEST_PARTITION:-1}" != 0 ]; then
  . "$repo/scripts/lib/packages.sh"
  install_package_lists "$repo/scripts/packages/optional/partition.txt"
  (cd "$build" && STATUS_TEST_PARTITION=1 ctest --output-on-failure --timeout 600 -L partition)
fi

if [ -z "$san" ]; then
  FUZZ_JOBS=${FUZZ_JOBS:-$(nproc)} scripts/fuzz.sh "${STATUS_FUZZ_SECONDS:-3}"
fi
