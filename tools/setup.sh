#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --tests, the test suite;
# with --package, tools/build-deb.sh) needs, but only those that are
# missing. Without root it prints the apt-get line instead and fails when
# something required is missing.
set -euo pipefail

build_pkgs="cmake ninja-build g++ make pkg-config zlib1g-dev libbz2-dev libssl-dev"
test_pkgs="googletest libgtest-dev libgmock-dev libbenchmark-dev clang clang-format libclang-rt-14-dev python3
  socat curl iproute2 procps psmisc squid tinyproxy dante-server microsocks dnsmasq-base
  bind9-dnsutils crashmail openssl strace mandoc lintian dpkg-dev"
# tools/build-deb.sh
package_pkgs="dpkg-dev"

want="$build_pkgs"
[ "${1:-}" = --tests ] && want="$want $test_pkgs"
[ "${1:-}" = --package ] && want="$want $package_pkgs"

missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing" >&2
  echo "run as root:  apt-get install -y --no-install-recommends$missing" >&2
  exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
# Package scripts must not start system-wide proxy or DNS daemons; the tests
# start their own on free loopback ports.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
# Other set-ups may be installing at the same time: wait for dpkg's lock.
lock=(-o DPkg::Lock::Timeout=900)
timeout 900 apt-get "${lock[@]}" update -qq || true
# shellcheck disable=SC2086
timeout 1800 apt-get "${lock[@]}" install -y -qq --no-install-recommends $missing
