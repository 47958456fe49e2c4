#!/usr/bin/env bash
# Keeps the tracked C++ sources in the house style (.clang-format): lists the
# files clang-format would change and fails when there are any. Fix with
#   clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format: clang-format is not installed"; exit 1; }
mapfile -d '' files < <(git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
                                          'tests/*.c' 'bench/*.cpp' 'bench/*.h')
# clang-format names each file it would change in its diagnostics.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P 8 -n 32 clang-format --dry-run -Werror 2>&1 |
  sed -nE 's/^([^:]+\.(cpp|h|c)):[0-9]+:[0-9]+: error:.*/\1/p' | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  echo "format: these files are not formatted (clang-format -i them):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "format: ok (${#files[@]} files)"
