#!/usr/bin/env bash
# Installs dist/zorvik_*.deb into a fresh Debian 12 (bookworm) chroot made
# with debootstrap and checks what a sysop gets: `zorvik -v`, the user and
# group, the directories and their owners, the conffile, the unit (verified
# by the chroot's own systemd-analyze), a configuration check as the
# service's user, and that removal and purge leave the mail spool alone.
#
#   tools/build-deb.sh && tools/check-deb-chroot.sh [MIRROR]
#
# Needs root, debootstrap and a reachable Debian mirror (default
# http://deb.debian.org/debian); takes a few minutes. Not part of test.sh.
# KEEP=1 keeps the chroot (its path is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
mirror=${1:-http://deb.debian.org/debian}
deb=$(ls -t dist/zorvik_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "no dist/zorvik_*.deb: run tools/build-deb.sh first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "check-deb-chroot: needs root" >&2; exit 1; }

root=$(mktemp -d /var/tmp/zorvik-bookworm.XXXXXX)
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT
fail=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; fail=1; fi
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }

echo "=== debootstrap bookworm into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 20 "$root.debootstrap.log"; exit 1; }
rm -f "$root.debootstrap.log"
# mktemp made the directory for root alone; it is the chroot's "/".
chmod 0755 "$root"
mount -t proc proc "$root/proc"
# No daemon starts inside the chroot.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
cp "$deb" "$root/tmp/"
name=${deb##*/}

# Recommended packages stay out: a minimal chroot cannot configure the mail
# transport that logrotate's recommendations bring; logrotate itself is
# installed to check the package's rotation file.
echo "=== apt-get install ./$name (then logrotate, and systemd for its systemd-analyze)"
in_root apt-get update -qq
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends "/tmp/$name" >/dev/null
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -qq --no-install-recommends logrotate systemd >/dev/null

echo "=== checks"
echo "     $(in_root zorvik -v)"
check "zorvik -v prints the version line" sh -c "chroot '$root' zorvik -v | grep -q '^Zorvik '"
check "system user zorvik, group zorvik" \
  sh -c "chroot '$root' getent passwd zorvik | grep -q '^zorvik:x:[0-9]*:[0-9]*:.*:/var/spool/zorvik:/usr/sbin/nologin$' &&
         chroot '$root' getent group zorvik >/dev/null"
owner() { in_root stat -c '%U:%G %a' "$1"; }
for d in /var/spool/zorvik /var/spool/zorvik/inbound /var/spool/zorvik/inbound-nonsecure \
  /var/spool/zorvik/temp-inbound /var/spool/zorvik/outbound /var/spool/zorvik/files; do
  check "$d is zorvik:zorvik 750" test "$(owner "$d")" = "zorvik:zorvik 750"
done
check "/var/log/zorvik is zorvik:adm 2750" test "$(owner /var/log/zorvik)" = "zorvik:adm 2750"
check "/etc/zorvik is root:zorvik 750" test "$(owner /etc/zorvik)" = "root:zorvik 750"
check "/etc/zorvik/zorvik.conf is root:zorvik 640" \
  test "$(owner /etc/zorvik/zorvik.conf)" = "root:zorvik 640"
check "/etc/zorvik/zorvik.conf is a conffile" \
  sh -c "chroot '$root' dpkg-query -W -f='\${Conffiles}' zorvik | grep -q /etc/zorvik/zorvik.conf"
check "the unit is installed and verifies" \
  sh -c "out=\$(chroot '$root' systemd-analyze verify --man=no /usr/lib/systemd/system/zorvik.service 2>&1) && [ -z \"\$out\" ] || { echo \"\$out\"; false; }"
check "the service is not enabled" \
  test ! -e "$root/etc/systemd/system/multi-user.target.wants/zorvik.service"
check "logrotate takes the rotation file" \
  sh -c "out=\$(chroot '$root' logrotate -d /etc/logrotate.d/zorvik 2>&1) || { echo \"\$out\"; false; }"
check "the manual pages are installed" \
  test -f "$root/usr/share/man/man8/zorvik.8.gz" -a -f "$root/usr/share/man/man5/zorvik.conf.5.gz"

# The shipped configuration names no node: the service would not start.
set +e
in_root runuser -u zorvik -- zorvik -n /etc/zorvik/zorvik.conf >/dev/null 2>&1
rc=$?
set -e
check "the unconfigured file is refused (status 3, got $rc)" test $rc = 3
# Configured as the guide says: an address and the uplink.
sed -i -e 's/^#address 2:5020\/1234/address 2:5020\/1234/' \
  -e 's/^#node 2:5020\/1 /node 2:5020\/1 /' "$root/etc/zorvik/zorvik.conf"
set +e
out=$(in_root runuser -u zorvik -- zorvik -n /etc/zorvik/zorvik.conf 2>&1)
rc=$?
set -e
check "configured, zorvik -n passes as user zorvik (status $rc)" test $rc = 0
[ $rc = 0 ] || echo "$out"
check "the check wrote the service's log" test -s "$root/var/log/zorvik/zorvik.log"

echo "=== remove and purge"
echo "mail" > "$root/var/spool/zorvik/inbound/0badcafe.pkt"
DEBIAN_FRONTEND=noninteractive in_root apt-get remove -y -qq zorvik >/dev/null
check "after removal the spool and its mail are there" test -f "$root/var/spool/zorvik/inbound/0badcafe.pkt"
check "after removal the configuration is there" test -f "$root/etc/zorvik/zorvik.conf"
DEBIAN_FRONTEND=noninteractive in_root apt-get purge -y -qq zorvik >/dev/null
check "after purge the spool and its mail are there" test -f "$root/var/spool/zorvik/inbound/0badcafe.pkt"
check "after purge the configuration is gone" test ! -e "$root/etc/zorvik"
check "after purge the program is gone" test ! -e "$root/usr/sbin/zorvik"

if [ $fail = 0 ]; then echo "=== all chroot checks passed"; else echo "=== some chroot checks FAILED"; fi
exit $fail
