#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test,
# with the local server stack started for the run and stopped afterwards.
#
#   scripts/test.sh                 # all tests
#   STATUS_SANITIZE=address scripts/test.sh   # ASan+UBSan build in build-address/
#   STATUS_SANITIZE=thread  scripts/test.sh   # TSan build in build-thread/
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh

# Compiler cache keyed on paths relative to the checkout, so a fresh clone
# reuses what an earlier build compiled.
export CCACHE_BASEDIR=$repo
# Debug information names the build folder; leaving it out of the cache key
# lets another checkout reuse the objects (the paths in them are harmless).
export CCACHE_NOHASHDIR=true

san=${STATUS_SANITIZE:-}
# Every test that speaks MQTT goes through the uninstrumented Paho C++
# library: its suppressions hold for the whole thread-sanitizer run.
# An undefined-behaviour report fails its test instead of scrolling past.
if [ "$san" = address ]; then
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}"
fi
if [ "$san" = thread ]; then
  export TSAN_OPTIONS="suppressions=$repo/tests/service/init/mq/tsan.supp ${TSAN_OPTIONS:-}"
fi
build=${STATUS_BUILD_DIR:-build${san:+-$san}}
cmake -S . -B "$build" -G Ninja -DSTATUS_SANITIZE="$san" >/dev/null
ninja -C "$build"

export STATUS_STACK_DIR=${STATUS_STACK_DIR:-$repo/.stack-test}
trap '"$repo/scripts/stack.sh" stop || echo "stack: stop failed" >&2' EXIT
# A failed start ends the run here (set -e sees the assignment fail).
stack_env=$("$repo/scripts/stack.sh" start)
eval "$stack_env"

cd "$build"
ctest --output-on-failure --timeout 600 -j2
