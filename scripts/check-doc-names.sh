#!/usr/bin/env bash
# Fails when the README or a page of docs/ names something the tree no
# longer has, one line a miss, as FILE:LINE names NAME, which ... .
#
# What it checks, outside fenced code blocks:
#   - a type, `T` and a capital (TChatHost, with a small letter somewhere,
#     so TCP or TIME_WAIT are no type), and a qualified name
#     (TChatHost::Post, ChatLog::Subscribe): the type must be a word of
#     some file of src/, and the member a word of a file of src/ that also
#     names the type;
#   - a link's target, from the page's folder (docs/x.md links bench.svg);
#   - inside `code spans`: a path with a folder
#     (src/base/Limits.h, web/request/Pages.cpp, net/loop/, tests/...,
#     docs/bench.svg) must exist from the repository's top or from src/;
#     a header or source alone (Thread.h) must be the name of a file under
#     src/, tests/, bench/ or fuzz/.
# Not checked: absolute paths (/etc/...), URLs, build products (build/...),
# names with wildcards or variables, and commands' other words.
# Usage: check-doc-names.sh [REPO]      (default: this script's repository)
set -uo pipefail
repo=$(realpath "${1:-$(dirname "$0")/..}")
cd "$repo" || exit 2

docs=(README.md docs/*.md)
misses=0
declare -A words=() files=() member_known=()
# Every word of src/'s sources, and every file name under the source folders.
while IFS= read -r w; do words[$w]=1; done < <(grep -rhoP --include='*.h' --include='*.cpp' '\w+' src | sort -u)
while IFS= read -r f; do files[$f]=1; done < <(find src tests bench fuzz -type f -printf '%f\n' | sort -u)

miss() {  # file line name why
  echo "$1:$2 names $3, which $4"
  misses=$((misses + 1))
}

# Whether MEMBER is a word of a file of src/ that also names TYPE.
has_member() {  # type member
  local key="$1::$2"
  [[ -v member_known[$key] ]] || {
    member_known[$key]=0
    local file
    while IFS= read -r file; do
      if grep -qw -- "$2" "$file"; then member_known[$key]=1; break; fi
    done < <(grep -rlw --include='*.h' --include='*.cpp' -- "$1" src)
  }
  [[ ${member_known[$key]} == 1 ]]
}

check_name() {  # file line name
  local type=${3%%::*}
  if [[ ! -v words[$type] ]]; then
    miss "$1" "$2" "$3" "src/ does not have"
  elif [[ $3 == *::* ]] && ! has_member "$type" "${3#*::}"; then
    miss "$1" "$2" "$3" "src/ does not have (no file of src/ that names $type has ${3#*::})"
  fi
}

check_path() {  # file line token
  local p=$3
  # Trim what prose puts around a path: quotes, brackets, punctuation, 's.
  p=${p#[\(\"\'\[]}
  p=${p%"'s"}
  p=${p%%[,;:\)\"\'\]]*}
  p=${p%.}
  case $p in
    '' | /* | ~* | -* | *'$'* | *'*'* | *'='* | *'<'* | *'{'* | *'…'* | *://* | build/* | build-* | *..*) return ;;
  esac
  if [[ $p == */* ]]; then
    [[ $p =~ ^[A-Za-z0-9_.][A-Za-z0-9_./-]*$ ]] || return
    # A folder of the repository or of src/ opens it: anything else
    # (lib/korimo/korimo-window.so, text/html) is not a path of the tree.
    local top=${p%%/*}
    [[ -e $top || -e src/$top ]] || return
    [[ -e $p || -e src/$p ]] || miss "$1" "$2" "$p" "neither the repository nor src/ has"
  elif [[ $p =~ ^[A-Za-z0-9_]+\.(h|cpp)$ ]]; then
    [[ -v files[$p] ]] || miss "$1" "$2" "$p" "no folder of src/, tests/, bench/ or fuzz/ has"
  fi
}

for doc in "${docs[@]}"; do
  [ -f "$doc" ] || continue
  # The page with its fenced blocks blanked, each line where it was.
  text=$(awk '/^[[:space:]]*```/ { fenced = !fenced; print ""; next } { print fenced ? "" : $0 }' "$doc")
  # Types and qualified names, anywhere on a line.
  while IFS=: read -r n name; do
    [[ ${name%%::*} =~ [a-z] ]] || continue
    check_name "$doc" "$n" "$name"
  done < <(grep -noP '(?<![\w/.:])(T[A-Z]\w*(::\w+)?|[A-Z]\w*::\w+)' <<<"$text")
  # Paths in code spans.
  while IFS= read -r hit; do
    n=${hit%%:*}
    span=${hit#*:}
    span=${span#\`}
    span=${span%\`}
    for token in $span; do check_path "$doc" "$n" "$token"; done
  done < <(grep -noP '`[^`]+`' <<<"$text")
  # Link targets, from the page's own folder (an anchor is not checked).
  while IFS= read -r hit; do
    n=${hit%%:*}
    target=${hit#*:](}
    target=${target%%#*}
    case $target in '' | *://* | mailto:*) continue ;; esac
    [ -e "$(dirname "$doc")/$target" ] || miss "$doc" "$n" "$target" "a link that leads to no file (from the page's folder)"
  done < <(grep -noP '\]\([^)\s]+' <<<"$text")
done

if [ $misses -gt 0 ]; then
  echo "check-doc-names: $misses names in ${docs[*]} that the tree does not have" >&2
  exit 1
fi
