#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a while.
#
#   scripts/fuzz.sh [seconds per target (60)] [target ...]
#
# Targets are named as in fuzz/CMakeLists.txt (json, cron, ...); all of
# them when none is given. Each run starts from the seeds in
# fuzz/corpus/<target>/ and writes the inputs it finds new to
# build-fuzz/fuzz-out/<target>/corpus/ (the seeds are never written to).
# An input that crashes, leaks, trips a sanitizer or a property check, or
# takes more than 10 s is saved in build-fuzz/fuzz-out/<target>/findings/.
# One line per target (runs, seconds, ok or the finding and its file), then
# the totals; the exit status is 1 when anything was found.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${FUZZ_BUILD_DIR:-$repo/build-fuzz}
out=$build/fuzz-out
seconds=${1:-60}
shift || true
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds > 0)) || { echo "fuzz: seconds must be a positive whole number: $seconds" >&2; exit 2; }

# Packages: the build's own list and the fuzzer's, installed as
# install-deps.sh does (apt-get only when something is missing).
. "$here/lib/packages.sh"
install_package_lists "$here/packages/base.txt" "$here/packages/optional/fuzz.txt" || exit 1

all=$(sed -n 's/^status_fuzz(\([a-z0-9_]*\) .*/\1/p' "$repo/fuzz/CMakeLists.txt")
if (($#)); then
  targets=("$@")
  for t in "${targets[@]}"; do
    grep -qx "$t" <<<"$all" || { echo "fuzz: no target $t (targets: $(echo $all))" >&2; exit 2; }
  done
else
  mapfile -t targets <<<"$all"
fi

# Build (configured once; ninja rebuilds what changed).
export CCACHE_BASEDIR=$repo CCACHE_NOHASHDIR=true
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$repo" -B "$build" -G Ninja -DSTATUS_FUZZ=ON -DCMAKE_BUILD_TYPE=Fuzz \
    -DSTATUS_BUILD_TESTS=OFF -DSTATUS_BUILD_BENCH=OFF >/dev/null || exit 1
fi
ninja -C "$build" -j "${FUZZ_JOBS:-2}" "${targets[@]/#/fuzz_}" >&2 || { echo "fuzz: build failed" >&2; exit 1; }

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -z "$symbolizer" ] || export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

total_runs=0 total_secs=0 failed=0
for t in "${targets[@]}"; do
  dir=$out/$t
  mkdir -p "$dir/corpus" "$dir/findings"
  start=$SECONDS
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -detect_leaks=1 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/" "$dir/corpus" "$repo/fuzz/corpus/$t" >"$dir/log" 2>&1
  rc=$?
  secs=$((SECONDS - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$dir/log" | tail -1)
  runs=${runs:-0}
  if ((rc == 0)); then
    result=ok
  else
    failed=$((failed + 1))
    kind=$(grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer|UndefinedBehaviorSanitizer): [a-z-]+|runtime error: .*|property failed: .*' "$dir/log")
    file=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$dir/log" | tail -1)
    result="FOUND ${kind:-exit status $rc} -> ${file:-no input saved} (log: $dir/log)"
  fi
  total_runs=$((total_runs + runs))
  total_secs=$((total_secs + secs))
  printf '%-16s runs=%-10s secs=%-4s %s\n' "$t" "$runs" "$secs" "$result"
done
printf 'total: %d targets, runs=%d, secs=%d, findings=%d\n' "${#targets[@]}" "$total_runs" "$total_secs" "$failed"
((failed == 0))
