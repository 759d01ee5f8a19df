#!/usr/bin/env bash
# Checks that every C++ source of the tree (src/ tests/ bench/ fuzz/
# stress/) is as clang-format writes it with the root's .clang-format, and
# fails listing those that differ. With --fix, rewrites them in place
# instead (what `make format` runs).
# The layout depends on clang-format's version: Debian 12's, 14, is the one
# the tree is formatted with (CLANG_FORMAT names another binary).
# Usage: check-format.sh [--fix]
set -uo pipefail
cd "$(dirname "$0")/.."
fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
tool=${CLANG_FORMAT:-}
if [ -z "$tool" ]; then
  for t in clang-format-14 clang-format; do
    command -v "$t" >/dev/null && { tool=$t; break; }
  done
fi
[ -n "$tool" ] && command -v "$tool" >/dev/null ||
  { echo "check-format: no clang-format (apt-get install clang-format)" >&2; exit 2; }
mapfile -t files < <(find src tests bench fuzz stress -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)

if [ $fix -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 2 "$tool" -i --style=file || exit 1
  echo "format: ${#files[@]} files as $tool writes them"
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  "$tool" --style=file "$f" | cmp -s - "$f" || differ+=("$f")
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "format: ${#differ[@]} of ${#files[@]} files differ from what $tool writes (make format rewrites them):"
  printf '  %s\n' "${differ[@]}"
  exit 1
fi
echo "format: all ${#files[@]} files as $tool writes them"
