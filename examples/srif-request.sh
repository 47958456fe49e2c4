#!/bin/sh
# A small file-request processor for zorvik (SRIF). In zorvik.conf:
#
#     exec "/usr/libexec/zorvik/srif-request *S /var/spool/zorvik/files" *.req
#
# zorvik replaces *S with the request description it writes for each
# received request file. Every line of the request names a file, or a mask
# with * and ?, letter case not minding; the files of DIRECTORY itself
# that match are answered (at most SRIF_MAX_FILES, 50 by default, per
# request) and go out in the same session, and stay in DIRECTORY. A name
# with a slash or a backslash, or one that starts with a dot, is never
# looked up, so nothing outside DIRECTORY can be asked for; passwords after
# a name ("!secret") are not checked, so keep only public files there.
set -u
usage="usage: srif-request SRIF-FILE DIRECTORY"
srif=${1:?$usage}
dir=${2:?$usage}
max=${SRIF_MAX_FILES:-50}

req=$(sed -n 's/^RequestList //p' "$srif" | tr -d '\r')
rsp=$(sed -n 's/^ResponseList //p' "$srif" | tr -d '\r')
[ -n "$req" ] && [ -n "$rsp" ] || { echo "srif-request: $srif: no RequestList or ResponseList" >&2; exit 1; }
[ -r "$req" ] || exit 0

# zorvik reads a path up to its first blank: names with blanks cannot be
# answered.
tr -d '\r' < "$req" | while read -r name _; do
  case $name in
    '' | .* | */* | *\\*) continue ;;
  esac
  find "$dir" -maxdepth 1 -type f -iname "$name" ! -name '.*' -print
done | grep -v '[[:space:]]' | sort -u | head -n "$max" | sed 's/^/+/' > "$rsp"
