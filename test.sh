#!/usr/bin/env bash
# Sets up the machine (installs missing packages when run as root), builds
# zorvik and its tests in a normal, an AddressSanitizer+UBSan and a
# ThreadSanitizer configuration, and runs the whole suite in each; then the
# Windows build and its tests under Wine (tools/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh --tests
tools/check_layers.sh
tools/check_format.sh

# Sanitizer options are read only by the sanitized builds.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

jobs=$(nproc 2>/dev/null || echo 2)
status=0
failed=()  # what failed, repeated at the end where a log's tail shows it
run_config() {
  local name=$1; shift
  # The normal build also compiles the benchmarks (they are not run), so that
  # a change of an interface they call cannot break them unseen.
  if [ "$name" = normal ]; then set -- "$@" -DZORVIK_BENCH=ON; fi
  echo "=== $name: configure and build"
  cmake -S . -B "build-test/$name" -G Ninja -DZORVIK_WERROR=ON "$@" >/dev/null
  cmake --build "build-test/$name" -j "$jobs"
  echo "=== $name: tests"
  rm -f "build-test/$name/Testing/Temporary/LastTestsFailed.log"
  if ! (cd "build-test/$name" && ctest --output-on-failure -j "$jobs" --timeout 900); then
    status=1
    local list="build-test/$name/Testing/Temporary/LastTestsFailed.log" t
    if [ -f "$list" ]; then
      while IFS= read -r t; do failed+=("$name: ${t#*:}"); done <"$list"
    else
      failed+=("$name: ctest")
    fi
  fi
}

run_config normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== install, manual pages, service unit, package"
tools/check-install.sh build-test/normal --package || { status=1; failed+=("install check"); }
run_config asan -DCMAKE_BUILD_TYPE=Debug -DZORVIK_SANITIZE=address,undefined
run_config tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_SANITIZE=thread

# Every fuzz target briefly, from its seed corpus (Clang only).
if command -v clang++ >/dev/null 2>&1; then
  echo "=== fuzz: build and run each target for 10 seconds"
  ZORVIK_WERROR=ON tools/fuzz.sh -b build-test/fuzz 10 || { status=1; failed+=("fuzz"); }
fi

# The Windows build and its tests under Wine (skipped, with a message, where
# the cross compiler or Wine cannot be installed).
echo "=== windows: cross build and tests under Wine"
tools/test-windows.sh || { status=1; failed+=("windows"); }

if [ $status -ne 0 ]; then
  echo "=== some tests FAILED:"
  printf '    %s\n' "${failed[@]}"
else
  echo "=== all tests passed"
fi
exit $status
