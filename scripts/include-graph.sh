#!/usr/bin/env bash
# Prints the include graph of src/ by folder: for each folder, the folders
# whose headers its files include (each folder a library), with
# the number of #include lines, lowest layer first. Then checks the layering
# with scripts/check-layers.sh (which holds the one table of what each layer
# may include) and fails, listing the includes, when a folder includes one
# above it or beside it.
# Usage: include-graph.sh [SRC_DIR]     (default: the repository's src/)
set -uo pipefail
here=$(dirname "$0")
src=${1:-$here/../src}
[ -d "$src" ] || { echo "no folder $src" >&2; exit 2; }
# The layers, lowest first, as scripts/check-layers.sh orders them; any
# other folder is listed after them (and check-layers.sh refuses it).
order="base net/stream net/loop net/server chat web/request web/worker app/model app/console app/options app/qt app helper"

edges=$(cd "$src" && grep -rHE '^[[:space:]]*#[[:space:]]*include "[^"]+/[^"/]+"' --include='*.h' --include='*.cpp' . |
  sed -E 's|^\./(.*)/[^/]+:[[:space:]]*#[[:space:]]*include "(.*)/[^/]+".*|\1 \2|' |
  sort | uniq -c)
# Folders that hold sources (net/ and web/ only hold folders).
folders=$(cd "$src" && find . -mindepth 1 -type d -exec sh -c 'ls "$1"/*.h "$1"/*.cpp >/dev/null 2>&1' _ {} \; -print | sed 's|^\./||' | sort)
listed=
for f in $order $folders; do
  case " $listed " in *" $f "*) continue ;; esac
  [ -d "$src/$f" ] || continue
  listed="$listed $f"
done

echo "== includes of src/ by folder (folder -> folder: #include lines)"
for f in $listed; do
  targets=
  for t in $listed; do
    n=$(awk -v f="$f" -v t="$t" '$2 == f && $3 == t { print $1 }' <<<"$edges")
    [ -n "$n" ] && targets="$targets${targets:+, }$t $n"
  done
  printf '%-11s -> %s\n' "$f" "${targets:-(none)}"
done
# An include of a folder that does not exist (a typo, or a path outside
# the layers) is shown too.
awk -v listed=" $listed " 'index(listed, " " $3 " ") == 0 { printf "%-9s -> %s %d (no such folder)\n", $2, $3, $1 }' <<<"$edges"

echo "== layering"
"$here/check-layers.sh" "$src"
