#!/usr/bin/env bash
# Sets up a Debian machine for zorvik (installs missing packages when run as
# root), builds it into build/, and runs it: with the given arguments, or on
# the bundled example configuration.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_TESTS=OFF >/dev/null
cmake --build build --target zorvik
if [ $# -gt 0 ]; then
  exec build/zorvik "$@"
fi
# The example keeps everything it writes under ./var.
mkdir -p var/inbound var/inbound-nonsecure var/temp-inbound var/outbound var/filebox var/brakebox var/log
exec build/zorvik examples/zorvik.conf
