#!/usr/bin/env bash
# Fails when a source file includes a header of a layer it may not see.
# The layers, lowest first, and what each may include besides itself:
#   base: nothing      net: base      chat: base
#   web: base net chat                app: every layer
#   helper (korimo-bind, its own program): the helper exchange of net only
# net/loop is net, and includes of net only its own files (the library
# korimo_loop stands on base alone).
# Within net and web, the parts without threads stay so (the libraries
# korimo_stream and korimo_web, see CMakeLists.txt): the streams and the
# socket error include of net only each other, and the request path (every
# file of web/ but the worker's) includes of net only those, and nothing of
# the worker's.
# Usage: check-layers.sh [SRC_DIR]     (default: the repository's src/)
set -uo pipefail
src=${1:-$(dirname "$0")/../src}
declare -A allowed=(
  [base]="base"
  [net]="base net"
  [chat]="base chat"
  [web]="base net chat web"
  [app]="base net chat web app"
  [helper]="helper net"
)
bad=0
for layer in "${!allowed[@]}"; do
  [ -d "$src/$layer" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -E 's/.*#include "([a-z]+)\/.*/\1/' <<<"$rest")
    case " ${allowed[$layer]} " in
      *" $target "*) ;;
      *) echo "$file:$line: $layer may not include $target: ${rest#*:}"; bad=1 ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include "[a-z]+/' "$src/$layer")
done
# net's headers without threads, the files they are made of, and the
# worker's files in web/.
stream_headers="net/Stream.h net/SocketError.h"
stream_files="Stream.h Stream.cpp SocketError.h SocketError.cpp"
worker_files="WWWThread.h WWWThread.cpp SocketConnection.h SocketConnection.cpp"
worker_headers="web/WWWThread.h web/SocketConnection.h"
listed() {  # word, list
  case " $2 " in *" $1 "*) return 0 ;; esac
  return 1
}
for f in "$src"/net/* "$src"/web/*; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  case "$f" in
    */net/*) listed "$name" "$stream_files" || continue ;;
    */web/*) listed "$name" "$worker_files" && continue ;;
  esac
  while IFS= read -r hit; do
    line=${hit%%:*}
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${hit#*:}")
    if [[ $header == net/* ]] && ! listed "$header" "$stream_headers"; then
      echo "$f:$line: without threads, it may include of net only $stream_headers: ${hit#*:}"
      bad=1
    elif listed "$header" "$worker_headers"; then
      echo "$f:$line: the request path may not include the worker: ${hit#*:}"
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include "' "$f")
done
# net/loop (the library korimo_loop, which stands on base alone) includes
# of net only its own files.
for f in "$src"/net/loop/*; do
  [ -f "$f" ] || continue
  while IFS= read -r hit; do
    line=${hit%%:*}
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${hit#*:}")
    if [[ $header == net/* && $header != net/loop/* ]]; then
      echo "$f:$line: net/loop may include of net only net/loop: ${hit#*:}"
      bad=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include "' "$f")
done
# Every folder of src/ must be a known layer.
for d in "$src"/*/; do
  name=$(basename "$d")
  [ -n "${allowed[$name]:-}" ] || { echo "$d: not a known layer"; bad=1; }
done
[ $bad -eq 0 ] && echo "layering: every include points down"
exit $bad
