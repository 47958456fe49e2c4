#!/usr/bin/env bash
# Checks what a sysop installs, for test.sh:
#   1. `cmake --install` of BUILD_DIR into a staging directory (DESTDIR):
#      the list of what landed, and the files that must be there;
#   2. every manual page of man/ through the linter (mandoc, else groff);
#   3. the service unit through `systemd-analyze verify`, where it exists;
#   4. with --package: tools/build-deb.sh with lintian, and the packaged
#      `zorvik -v` showing the build date of SOURCE_DATE_EPOCH.
# Usage: tools/check-install.sh BUILD_DIR [--package]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tools/check-install.sh BUILD_DIR [--package]}
package=0
[ "${2:-}" = --package ] && package=1
fail=0
problem() { echo "check-install: $*" >&2; fail=1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- 1. staging install ----
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
unitdir=$(sed -n 's/^ZORVIK_SYSTEMD_UNITDIR:PATH=//p' "$build/CMakeCache.txt")
echo "=== installed into DESTDIR (prefix $prefix):"
(cd "$stage" && find . -mindepth 1 \( -type f -o -type l \) -printf '%M %P\n' | LC_ALL=C sort -k2)
want=("$prefix/sbin/zorvik" "$prefix/libexec/zorvik/srif-request"
  "$prefix/share/doc/zorvik/README.md" "$unitdir/zorvik.service")
for conf in examples/*.conf; do want+=("$prefix/share/doc/zorvik/examples/${conf##*/}"); done
for page in man/*.[1-8]; do want+=("$prefix/share/man/man${page##*.}/${page##*/}"); done
if [ "$prefix" = /usr ]; then want+=(/etc/logrotate.d/zorvik); else want+=("$prefix/etc/logrotate.d/zorvik"); fi
for f in "${want[@]}"; do
  [ -f "$stage$f" ] || problem "not installed: $f"
done
[ -x "$stage$prefix/sbin/zorvik" ] && ! "$stage$prefix/sbin/zorvik" -v >/dev/null &&
  problem "the installed zorvik -v fails"

# ---- 2. manual pages ----
for page in man/*.[1-8]; do
  if command -v mandoc >/dev/null; then
    out=$(mandoc -T lint -W warning "$page" 2>&1) || true
  else
    out=$(groff -mandoc -ww -z "$page" 2>&1) || true
  fi
  [ -z "$out" ] || problem "$page: $out"
done
echo "=== manual pages linted: $(ls man/*.[1-8] | tr '\n' ' ')"

# ---- 3. the unit ----
if command -v systemd-analyze >/dev/null; then
  # The unit names the installed program, which is in the staging tree.
  mkdir -p "$work/unit"
  sed "s|^ExecStart=$prefix/sbin/zorvik|ExecStart=$stage$prefix/sbin/zorvik|" \
    "$stage$unitdir/zorvik.service" > "$work/unit/zorvik.service"
  # verify reports unknown or wrong settings on its output, not always in
  # its status: any output fails.
  out=$(systemd-analyze verify --man=no "$work/unit/zorvik.service" 2>&1) || problem "systemd-analyze verify failed"
  [ -z "$out" ] || problem "systemd-analyze verify: $out"
  echo "=== systemd-analyze verify: zorvik.service ${out:+NOT }clean"
else
  echo "=== systemd-analyze is not on this machine: the unit is not verified"
fi

# ---- 4. the package ----
if [ $package = 1 ]; then
  deb=$(tools/build-deb.sh --lintian 2> >(grep -v 'running with root privileges' >&2) | head -n 1) ||
    problem "build-deb.sh or lintian failed"
  if [ -n "${deb:-}" ] && [ -f "$deb" ]; then
    echo "=== $deb (lintian: no errors, no warnings)"
    dpkg-deb -x "$deb" "$work/deb"
    epoch=$(git log -1 --format=%ct 2>/dev/null || stat -c %Y CMakeLists.txt)
    day=$(date -u -d "@$epoch" +%d | sed 's/^0/ /')
    want_date="$(LC_ALL=C date -u -d "@$epoch" +%b) $day $(date -u -d "@$epoch" '+%Y %H:%M:%S')"
    got=$("$work/deb/usr/sbin/zorvik" -v)
    case $got in
      *"($want_date/"*) echo "=== packaged: $got" ;;
      *) problem "packaged zorvik -v: got '$got', want the date '$want_date'" ;;
    esac
  fi
fi

if [ $fail = 0 ]; then echo "=== install checks passed"; else echo "=== install checks FAILED"; fi
exit $fail
