#!/usr/bin/env bash
# Fails when a source file includes a header of a folder it may not see.
# Each folder of src/ is one library; what each may include besides its own
# headers (the same table as the libraries' links in CMakeLists.txt):
# Usage: check-layers.sh [SRC_DIR]     (default: the repository's src/)
set -uo pipefail
src=${1:-$(dirname "$0")/../src}
declare -A allowed=(
  [base]=""
  [net/stream]="base"
  [net/loop]="base net/stream"
  [net/server]="base net/stream"
  [chat]="base"
  [web/request]="base chat net/stream"
  [web/worker]="base chat net/stream net/server web/request"
  [web/live]="base chat net/stream net/loop web/request"
  [app/model]="base chat net/stream net/server net/loop web/request web/worker web/live"
  [app/control]="base chat net/stream net/server net/loop web/request web/worker web/live app/model"
  [app/console]="base chat net/stream net/server net/loop web/request web/worker web/live app/model app/control"
  [app/options]="base chat net/stream net/server net/loop web/request web/worker web/live app/model app/control app/console"
  [app/qt]="base chat net/stream net/server net/loop web/request web/worker web/live app/model app/control"
  [app]="base chat net/stream net/server net/loop web/request web/worker web/live app/model app/control app/console app/options app/qt"
  [helper]="net/server"
)
bad=0
# Every folder that holds sources has a row: a new folder is placed on purpose.
while IFS= read -r dir; do
  folder=${dir#"$src"/}
  [[ -v allowed[$folder] ]] || { echo "$dir: no row in check-layers.sh's table"; bad=1; }
done < <(find "$src" -mindepth 1 -type d -exec sh -c 'ls "$1"/*.h "$1"/*.cpp >/dev/null 2>&1' _ {} \; -print)
for folder in "${!allowed[@]}"; do
  [ -d "$src/$folder" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    header=$(sed -E 's/.*#[[:space:]]*include "([^"]+)".*/\1/' <<<"$rest")
    target=$(dirname "$header")
    [[ $target == "$folder" ]] && continue
    case " ${allowed[$folder]} " in
      *" $target "*) ;;
      *) echo "$file:$line: $folder may not include $target: ${rest#*:}"; bad=1 ;;
    esac
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include "[a-z]+/' "$src/$folder"/*.h "$src/$folder"/*.cpp 2>/dev/null)
done
[ $bad -eq 0 ] && echo "layering: every include points down"
exit $bad
