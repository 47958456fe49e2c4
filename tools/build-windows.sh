#!/usr/bin/env bash
# Cross-builds zorvik for 64-bit Windows into build-win/ with Debian's
# MinGW-w64 compilers: every executable target of the tree (zorvik.exe and
# the others) and the Windows test binaries.
#
# Libraries: zlib is Debian's MinGW package (libz-mingw-w64-dev). bzip2 is
# built here from Debian's source package, downloaded from Debian's mirror
# and checked against the checksums pinned below before anything is
# unpacked. The single DES of the NTLM code comes from Windows' own
# cryptography API (advapi32), so no crypto library is built. GoogleTest is
# built from Debian's sources in /usr/src/googletest.
#
# Usage: tools/build-windows.sh [--no-tests]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tests=ON
for arg in "$@"; do
  case $arg in
    --no-tests) tests=OFF ;;
    *) echo "usage: $0 [--no-tests]" >&2; exit 2 ;;
  esac
done

tools/setup.sh --windows

build=$root/build-win
deps=$build/deps
prefix=$deps/prefix
toolchain=$root/tools/windows/mingw-w64.cmake
triple=x86_64-w64-mingw32
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
mkdir -p "$deps/download" "$prefix/include" "$prefix/lib"

# ---- bzip2 from Debian's source package ----
bzip2_version=1.0.8
bzip2_debian=1.0.8-5
bzip2_pool=https://deb.debian.org/debian/pool/main/b/bzip2
bzip2_files=(
  "bzip2_${bzip2_version}.orig.tar.gz ab5a03176ee106d3f0fa90e381da478ddae405918153cca248e682cd0c4a2269"
  "bzip2_${bzip2_debian}.debian.tar.bz2 d68c6eba11d70e14319e24ef1451880a03023b2b75364646adb117086db36039"
)

# Downloads one file of the pool (unless a verified copy is there) and
# checks it; a file that does not match is removed and the build stops.
fetch_checked() {
  local name=$1 sum=$2 file=$deps/download/$1
  if [ -f "$file" ] && echo "$sum  $file" | sha256sum -c --status; then return 0; fi
  rm -f "$file"
  echo "=== windows: fetching $name"
  curl -fsSL --retry 3 -o "$file.part" "$bzip2_pool/$name"
  if ! echo "$sum  $file.part" | sha256sum -c --status; then
    rm -f "$file.part"
    echo "=== windows: $name does not match its pinned checksum" >&2
    exit 1
  fi
  mv "$file.part" "$file"
}

bzip2_stamp=$prefix/lib/libbz2.a
if [ ! -f "$bzip2_stamp" ] || [ ! -f "$prefix/.bzip2-$bzip2_debian" ]; then
  for entry in "${bzip2_files[@]}"; do
    # shellcheck disable=SC2086
    fetch_checked $entry
  done
  src=$deps/bzip2-src
  rm -rf "$src"
  mkdir -p "$src"
  tar -xzf "$deps/download/bzip2_${bzip2_version}.orig.tar.gz" -C "$src" --strip-components=1
  tar -xjf "$deps/download/bzip2_${bzip2_debian}.debian.tar.bz2" -C "$src"
  # Debian's patches, in the order of their series file.
  if [ -f "$src/debian/patches/series" ]; then
    while read -r patch_name _; do
      case $patch_name in ''|'#'*) continue ;; esac
      patch -d "$src" -p1 -s < "$src/debian/patches/$patch_name"
    done < "$src/debian/patches/series"
  fi
  objs=()
  for c in blocksort huffman crctable randtable compress decompress bzlib; do
    $triple-gcc-posix -O2 -D_FILE_OFFSET_BITS=64 -c "$src/$c.c" -o "$src/$c.o"
    objs+=("$src/$c.o")
  done
  rm -f "$prefix/lib/libbz2.a"
  $triple-ar rcs "$prefix/lib/libbz2.a" "${objs[@]}"
  cp "$src/bzlib.h" "$prefix/include/"
  touch "$prefix/.bzip2-$bzip2_debian"
fi

# ---- GoogleTest from Debian's sources ----
if [ "$tests" = ON ] && [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "=== windows: building GoogleTest"
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -Dgtest_force_shared_crt=ON >/dev/null
  cmake --build "$deps/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
fi

# ---- zorvik ----
echo "=== windows: configure and build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_WERROR=ON -DZORVIK_TESTS=$tests \
  -DZORVIK_WIN_DEPS="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
  -DBZIP2_INCLUDE_DIR="$prefix/include" -DBZIP2_LIBRARY_RELEASE="$prefix/lib/libbz2.a" >/dev/null
cmake --build "$build" -j "$jobs"
ls "$build"/*.exe
