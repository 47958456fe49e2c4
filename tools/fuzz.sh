#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang, AddressSanitizer+UBSan, the core
# library instrumented too) and runs every target, or the ones named, for
# SECONDS each (default 60), starting from the seed corpus in
# tests/fuzz/corpus/<target>/. Prints runs, runs per second and coverage of
# each target; exits non-zero when a target found something (the input is
# kept under BUILD/findings/) or could not run.
#
#   tools/fuzz.sh [-j JOBS] [-b BUILD_DIR] [SECONDS [TARGET...]]
#
# JOBS targets run at a time (default: half the processors). New inputs a
# run finds go to BUILD/corpus/<target>/, which later runs start from as
# well; the seed corpus in the source tree is never written to.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(( $(nproc 2>/dev/null || echo 2) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
build=build-fuzz
while getopts "j:b:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-j JOBS] [-b BUILD_DIR] [SECONDS [TARGET...]]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
# Absolute: a target may change its working directory.
build=$(realpath -m "$build")
seeds_root=$(pwd)/tests/fuzz/corpus
seconds=${1:-60}
[ $# -gt 0 ] && shift

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found" >&2
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZORVIK_SANITIZE=address,undefined -DZORVIK_FUZZ=ON -DZORVIK_TESTS=OFF \
  -DZORVIK_WERROR="${ZORVIK_WERROR:-OFF}" >/dev/null
all_targets=$(cd tests/fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
targets=${*:-$all_targets}
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target $targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/logs" "$build/findings"

run_target() {
  local t=$1
  local work="$build/corpus/$t" seeds="$seeds_root/$t"
  mkdir -p "$work"
  local dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  # A hung input counts as a finding (-timeout); the outer limit only
  # catches a fuzzer that does not stop by itself.
  if timeout $((seconds + 300)) "$build/tests/fuzz/$t" -max_total_time="$seconds" \
      -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$t-" "${dirs[@]}" >"$build/logs/$t.log" 2>&1; then
    echo ok >"$build/logs/$t.status"
  else
    echo "FAILED ($?)" >"$build/logs/$t.status"
  fi
}

running=0
for t in $targets; do
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

status=0
printf '%-22s %12s %8s %10s %8s %8s  %s\n' target runs seconds runs/s cov ft result
for t in $targets; do
  log="$build/logs/$t.log"
  result=$(cat "$build/logs/$t.status" 2>/dev/null || echo "FAILED (no status)")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" 2>/dev/null | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" 2>/dev/null | tail -1)
  cov=$( (grep -o 'cov: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
  ft=$( (grep -o 'ft: [0-9]*' "$log" || true) | tail -1 | cut -d' ' -f2)
  printf '%-22s %12s %8s %10s %8s %8s  %s\n' "$t" "${runs:--}" "${secs:--}" "${rate:--}" \
    "${cov:--}" "${ft:--}" "$result"
  if [ "$result" != ok ]; then
    status=1
    echo "--- $t: end of $log" >&2
    tail -40 "$log" >&2
  fi
done
exit $status
