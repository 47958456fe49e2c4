#!/usr/bin/env bash
# Builds the Debian package of zorvik: dist/zorvik_<version>_<arch>.deb.
#
#   tools/build-deb.sh            build (in build-deb/) and package
#   tools/build-deb.sh --lintian  the same, then check the package with lintian
#
# Needs what the build needs plus dpkg-dev (tools/setup.sh --package
# installs it). The version is the program's own (from project() in
# CMakeLists.txt); the build date that `zorvik -v` prints, and the time
# stamps in the package, come from SOURCE_DATE_EPOCH: the last commit's
# time when it is not set, so that the same commit gives the same package.
#
# What the package does on the system (maintainer scripts below):
#   - a system user and group "zorvik" (home /var/spool/zorvik, no shell);
#   - /var/spool/zorvik/{inbound,inbound-nonsecure,temp-inbound,outbound,files}
#     zorvik:zorvik 0750, /var/log/zorvik zorvik:adm 2750,
#     /etc/zorvik root:zorvik 0750 with the conffile zorvik.conf 0640;
#   - the service unit is installed but neither enabled nor started: the
#     shipped configuration names no address and no link, so a start fails
#     (status 3) until the sysop has configured a node; then
#       zorvik -n /etc/zorvik/zorvik.conf && systemctl enable --now zorvik
#   - removal stops the service; the spool (mail) is never removed, not
#     even on purge, which removes the configuration and the logs.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
run_lintian=0
[ "${1:-}" = --lintian ] && run_lintian=1

for tool in cmake ninja dpkg-deb dpkg-shlibdeps dpkg-buildflags gzip; do
  command -v "$tool" >/dev/null || { echo "build-deb: $tool is missing (tools/setup.sh --package)" >&2; exit 1; }
done

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || stat -c %Y CMakeLists.txt)
fi
export SOURCE_DATE_EPOCH

build=$src/build-deb
stage=$build/stage
rm -rf "$stage"
mkdir -p "$build" "$src/dist"

# Debian's hardening flags, all of them; the source path stays out of the
# binary.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags="$(dpkg-buildflags --get CXXFLAGS) -ffile-prefix-map=$src=."
cflags="$(dpkg-buildflags --get CFLAGS) -ffile-prefix-map=$src=."
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr \
  "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" "-DCMAKE_C_FLAGS=$cppflags $cflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
DESTDIR=$stage cmake --install "$build" --strip >/dev/null

version=$("$build/zorvik" -v | sed -n 's/^Zorvik \([^ ]*\) (.*/\1/p')
arch=$(dpkg --print-architecture)
[ -n "$version" ] || { echo "build-deb: no version from zorvik -v" >&2; exit 1; }

# ---- the files Debian expects beside the program ----
doc=$stage/usr/share/doc/zorvik
find "$stage/usr/share/man" -type f -exec gzip -9n {} +
cat > "$doc/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: zorvik
Comment: The zorvik source tree and its authors.

Files: *
Copyright: 2016-2026 the zorvik authors
License: permissive
 Permission is granted to use, copy, modify and distribute this software
 for any purpose, with or without fee.
EOF
commit_date=$(date -u -R -d "@$SOURCE_DATE_EPOCH")
cat > "$build/changelog" <<EOF
zorvik ($version) unstable; urgency=medium

  * Package built from the zorvik source tree.

 -- zorvik maintainers <maintainers@zorvik.example>  $commit_date
EOF
gzip -9n -c "$build/changelog" > "$doc/changelog.Debian.gz"
gzip -9n "$doc/README.md"

# The configuration the sysop edits: the node example with its address,
# its link and its commands commented out, so that the service cannot run
# on it by mistake.
install -d -m 0755 "$stage/etc/zorvik"
{
  cat <<'EOF'
# zorvik configuration (zorvik.conf(5)); the guide is in
# /usr/share/doc/zorvik/README.md.gz, "Set up a node".
#
# Fill in the lines marked "#address", "#node" (and "#exec" for a tosser
# and file requests), check the result as the service's user:
#     sudo -u zorvik zorvik -n /etc/zorvik/zorvik.conf
# and start the service:
#     systemctl enable --now zorvik
#
EOF
  sed -e 's/^address /#address /' -e 's/^node /#node /' -e 's/^exec /#exec /' \
    "$src/examples/node.conf"
} > "$stage/etc/zorvik/zorvik.conf"
# 0644 in the archive; the postinst gives it to root:zorvik 0640 (it
# holds passwords).
chmod 0644 "$stage/etc/zorvik/zorvik.conf"

# ---- control files ----
mkdir -p "$stage/DEBIAN"
printf '/etc/zorvik/zorvik.conf\n/etc/logrotate.d/zorvik\n' > "$stage/DEBIAN/conffiles"

# Library dependencies as dpkg-shlibdeps finds them.
shlib_dir=$build/shlibdeps
rm -rf "$shlib_dir" && mkdir -p "$shlib_dir/debian"
printf 'Source: zorvik\n\nPackage: zorvik\nArchitecture: any\n' > "$shlib_dir/debian/control"
depends=$(cd "$shlib_dir" && dpkg-shlibdeps -O "$stage/usr/sbin/zorvik" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
installed_size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)

cat > "$stage/DEBIAN/control" <<EOF
Package: zorvik
Version: $version
Architecture: $arch
Maintainer: zorvik maintainers <maintainers@zorvik.example>
Installed-Size: $installed_size
Depends: adduser, $depends
Recommends: logrotate
Suggests: crashmail
Section: net
Priority: optional
Description: Fidonet mailer daemon for TCP/IP
 zorvik exchanges Fidonet mail packets and files with other nodes over
 TCP/IP with the vornp session protocol 1.1. It answers incoming calls,
 calls out to the links that have mail waiting in its outbound, resumes
 broken transfers, compresses and enciphers on the fly, and leaves logs,
 flags and history files for the node's tosser and request processor.
 .
 The package runs it as a systemd service under a user of its own, once
 the sysop has configured a node.
EOF

cat > "$stage/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
owned() {  # path user group mode: unless the sysop set an override
  if ! dpkg-statoverride --list "$1" >/dev/null 2>&1; then
    chown "$2:$3" "$1"
    chmod "$4" "$1"
  fi
}
if [ "$1" = configure ]; then
  if ! getent group zorvik >/dev/null; then
    addgroup --quiet --system zorvik
  fi
  if ! getent passwd zorvik >/dev/null; then
    adduser --quiet --system --ingroup zorvik --home /var/spool/zorvik --no-create-home \
      --shell /usr/sbin/nologin --gecos "zorvik Fidonet mailer" zorvik
  fi
  for d in /var/spool/zorvik /var/spool/zorvik/inbound /var/spool/zorvik/inbound-nonsecure \
    /var/spool/zorvik/temp-inbound /var/spool/zorvik/outbound /var/spool/zorvik/files; do
    [ -d "$d" ] || mkdir -p "$d"
    owned "$d" zorvik zorvik 0750
  done
  [ -d /var/log/zorvik ] || mkdir -p /var/log/zorvik
  owned /var/log/zorvik zorvik adm 2750
  owned /etc/zorvik root zorvik 0750
  owned /etc/zorvik/zorvik.conf root zorvik 0640
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
    # An upgrade restarts a service that runs; a first install starts nothing.
    if [ -n "$2" ]; then
      deb-systemd-invoke try-restart zorvik.service >/dev/null || true
    fi
  fi
  if [ -z "$2" ]; then
    echo "zorvik: configure a node in /etc/zorvik/zorvik.conf, check it with"
    echo "  sudo -u zorvik zorvik -n /etc/zorvik/zorvik.conf"
    echo "then start the service: systemctl enable --now zorvik"
  fi
fi
exit 0
EOF

cat > "$stage/DEBIAN/prerm" <<'EOF'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  deb-systemd-invoke stop zorvik.service >/dev/null || true
fi
exit 0
EOF

cat > "$stage/DEBIAN/postrm" <<'EOF'
#!/bin/sh
set -e
if [ -d /run/systemd/system ]; then
  systemctl --system daemon-reload >/dev/null || true
fi
if [ "$1" = purge ]; then
  # The mail spool stays, whatever was asked: mail is never thrown away.
  if command -v deb-systemd-helper >/dev/null; then
    deb-systemd-helper purge zorvik.service >/dev/null || true
  fi
  rm -rf /var/log/zorvik
  rm -f /etc/zorvik/zorvik.conf.dpkg-old /etc/zorvik/zorvik.conf.dpkg-dist
  rmdir /etc/zorvik 2>/dev/null || true
fi
exit 0
EOF
chmod 0755 "$stage/DEBIAN/postinst" "$stage/DEBIAN/prerm" "$stage/DEBIAN/postrm"

# Sums of every file but the conffiles (dpkg checks those by itself).
(cd "$stage" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) > "$stage/DEBIAN/md5sums"

# Reproducible archive: every time stamp is the commit's.
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb=$src/dist/zorvik_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"

if [ $run_lintian = 1 ]; then
  command -v lintian >/dev/null || { echo "build-deb: lintian is missing" >&2; exit 1; }
  lintian --fail-on error,warning "$deb"
fi
