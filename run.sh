#!/usr/bin/env bash
# Sets up a Debian machine for zorvik (installs missing packages when run as
# root), builds it into build/, and runs it: with the given arguments, or on
# the bundled example configuration.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_TESTS=OFF >/dev/null
cmake --build build --target zorvik
# The example configurations keep everything they write under ./var: the
# main example directly, the loopback pair under ./var/a and ./var/b.
mkdir -p var/inbound var/inbound-nonsecure var/temp-inbound var/outbound var/filebox var/brakebox var/log
for side in a b; do
  mkdir -p "var/$side/inbound" "var/$side/inbound-nonsecure" "var/$side/temp-inbound" "var/$side/outbound"
done
if [ $# -gt 0 ]; then
  exec build/zorvik "$@"
fi
exec build/zorvik examples/zorvik.conf
