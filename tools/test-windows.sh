#!/usr/bin/env bash
# The Windows part of the suite: cross-builds the Windows executables
# (tools/build-windows.sh), boots a fresh Wine prefix inside build-win/ with a
# virtual display (Xvfb) for the whole run, then runs
#   - the Windows unit tests (build-win/tests/windows/unit_windows.exe),
#   - the Linux-side tests that run wine zorvik.exe beside Linux zorvik:
#     sessions both ways, the service cycle, the tray window (wine_e2e).
# Where the cross compiler or Wine cannot be installed, it says so and
# skips. Exit status 0 when everything passed (or was skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
started=$(date +%s)

if ! tools/setup.sh --windows --wine; then
  echo "=== windows: SKIPPED: the MinGW-w64 cross compiler or Wine cannot be installed here"
  exit 0
fi

tools/build-windows.sh

build=$root/build-win
export WINEPREFIX=$build/wineprefix
export WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="

xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -f "$build/xvfb.display"
}
trap cleanup EXIT

# A display number nobody uses: Xvfb picks it and writes it to fd 3.
rm -f "$build/xvfb.display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$build/xvfb.display" 2>"$build/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 300); do
  [ -s "$build/xvfb.display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$build/xvfb.display" ]; then
  echo "=== windows: Xvfb did not start:"; cat "$build/xvfb.log"; exit 1
fi
export DISPLAY=":$(head -n1 "$build/xvfb.display")"

echo "=== windows: booting a fresh Wine prefix"
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
# Without 32-bit Wine the boot reports the 32-bit parts it could not set
# up; the prefix is usable all the same when its system folder is there.
wineboot --init >"$build/wineboot.log" 2>&1 || true
if [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
  echo "=== windows: wineboot failed:"; cat "$build/wineboot.log"; exit 1
fi
# The first boot ends with the server's own restart; the service manager is
# ready once it has. Then one server for the whole run, kept while idle, so
# that later programs start faster.
wineserver -w
wineserver -p

status=0
echo "=== windows: unit tests under Wine"
# Decompression.WriteErrors expects the POSIX text of a full disk; the
# Windows build reports the Windows one. The table of FaultEnv's first test
# removes a file it holds open and expects the name gone at once: Windows
# deletes so since Windows 10 (POSIX semantics), Wine only when the last
# handle closes. Memory.ExhaustionIsFatal names the size as a long, which
# has 32 bits on Windows, and matches with character classes that
# GoogleTest's regular expressions lack there; WinMemory checks the same
# messages.
skipped=Decompression.WriteErrors:FaultEnv.EveryOperationCountsUnderItsKindAndAnArmedOneFailsWithoutEffect:Memory.ExhaustionIsFatal
(cd "$build" && wine tests/windows/unit_windows.exe --gtest_filter=-$skipped) || status=1

echo "=== windows: Windows and Linux zorvik together"
cmake -S . -B build-test/normal -G Ninja -DZORVIK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZORVIK_WINE_TESTS=ON >/dev/null
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
cmake --build build-test/normal -j "$jobs" --target zorvik wine_e2e
ZORVIK_WIN_BUILD=$build build-test/normal/tests/wine/wine_e2e || status=1

echo "=== windows: finished in $(( $(date +%s) - started )) s"
exit $status
