#!/usr/bin/env bash
# Prints the largest source files of src/ and its longest functions, in
# lines, to see whether a change made them larger or smaller.
#  - files: every .cpp and .h, counted by wc -l;
#  - functions: every function body defined at namespace or class scope
#    (member functions defined in a class too), from the line its
#    declaration starts on to its closing brace. Lambdas and local classes
#    count as part of the function they are in. Found by matching braces
#    after comments, string and character literals (raw strings too) are
#    blanked: a brace opens a function when the text before it, since the
#    last ';', '{' or '}', has a parameter list and no '=' outside
#    parentheses (a table's initializer has one), and is not a class,
#    struct, union, enum or namespace head. Braces in a constructor's
#    initializer list (a_{b}, a lambda argument) stay in its head.
# Usage: size-report.sh [COUNT] [SRC_DIR]   (default: 5 and the repository's src/)
set -euo pipefail
count=${1:-5}
src=${2:-$(dirname "$0")/../src}
label=${2:-src}
cd "$src"
mapfile -t files < <(find . -type f \( -name '*.cpp' -o -name '*.h' \) | sed 's|^\./||' | LC_ALL=C sort)
[ ${#files[@]} -gt 0 ] || { echo "no sources under $src" >&2; exit 1; }

echo "== the $count largest files of $label (lines)"
wc -l "${files[@]}" | grep -v ' total$' | sort -k1,1nr -k2 | sed -n "1,${count}p" |
  awk '{ printf "%6d  %s\n", $1, $2 }'
echo "   all ${#files[@]} files: $(cat "${files[@]}" | wc -l) lines"

echo "== the $count longest functions of $label (lines)"
awk '
function isident(c) { return c ~ /[A-Za-z0-9_]/ }
function reset_head() { head = ""; headline = 0 }
# The name before the parameter list: the last word before the first "("
# at the outermost level (operator() and operator== keep their operator).
function fname(h,    i, c, depth, end, start) {
  end = 0
  if (match(h, /operator[ \t]*(\(\)|[^A-Za-z0-9_ \t(]+)?[ \t]*\(/)) {
    start = RSTART
    while (start > 1 && substr(h, start - 1, 1) ~ /[A-Za-z0-9_:~]/) start--
    s = substr(h, start, RLENGTH + RSTART - start - 1)
    gsub(/[ \t]+/, "", s)
    return s
  }
  depth = 0
  for (i = 1; i <= length(h); i++) {
    c = substr(h, i, 1)
    if (c == "<") depth++
    else if (c == ">" && depth > 0) depth--
    else if (c == "(" && depth == 0) { end = i; break }
  }
  if (end == 0) return "?"
  i = end - 1
  while (i > 0 && substr(h, i, 1) ~ /[ \t]/) i--
  start = i
  while (start > 1 && substr(h, start - 1, 1) ~ /[A-Za-z0-9_:~<>,]/) start--
  s = substr(h, start, i - start + 1)
  sub(/^[:,<>]+/, "", s)
  return s
}
# What a brace opens, from the text before it: "fn" a function body,
# "scope" a namespace, class or similar whose contents may hold functions,
# "opaque" anything else (an initializer), whose contents are not searched.
function classify(h,    t, i, c, depth, eq) {
  t = h
  gsub(/[ \t]+/, " ", t)
  sub(/^ /, "", t); sub(/ $/, "", t)
  while (t ~ /^template ?</) {      # template <...> prefixes
    depth = 0
    for (i = 9; i <= length(t); i++) {
      c = substr(t, i, 1)
      if (c == "<") depth++
      else if (c == ">") { depth--; if (depth == 0) break }
    }
    t = substr(t, i + 1); sub(/^ /, "", t)
  }
  if (t ~ /(^|[^A-Za-z0-9_])namespace([^A-Za-z0-9_]|$)/ || t ~ /^extern ""$/ || t == "") return "scope"
  if (t ~ /^((typedef|alignas\([^)]*\)) )?(class|struct|union|enum)([^A-Za-z0-9_]|$)/) return "scope"
  if (t !~ /\(/ && t ~ /(^|[^A-Za-z0-9_])(class|struct|union|enum)([^A-Za-z0-9_]|$)/) return "scope"
  if (t !~ /\)/) return "opaque"
  if (t ~ /(^|[^A-Za-z0-9_])operator[^A-Za-z0-9_]/) return "fn"
  depth = 0; eq = 0
  for (i = 1; i <= length(t); i++) {
    c = substr(t, i, 1)
    if (c == "(") depth++
    else if (c == ")") depth--
    else if (c == "=" && depth == 0) eq = 1
  }
  return eq ? "opaque" : "fn"
}
# In a constructor head past its ")" and single ":", a brace right after a
# name is a member initializer, not the body; so is a brace inside open
# parentheses (a lambda passed to the constructor of a member).
function open_parens(h,    i, c, depth) {
  depth = 0
  for (i = 1; i <= length(h); i++) {
    c = substr(h, i, 1)
    if (c == "(") depth++
    else if (c == ")") depth--
  }
  return depth
}
function in_init_list(h,    t, p) {
  t = h
  gsub(/::/, "", t)
  p = index(t, ")")
  return p > 0 && index(substr(t, p), ":") > 0
}
FNR == 1 {
  file = FILENAME
  fn_depth = 0; opaque = 0; init_depth = 0; incomment = 0; raw = ""; reset_head()
}
{
  line = $0
  code = ""
  i = 1
  n = length(line)
  # Blank comments and literals, keeping the quotes.
  while (i <= n) {
    if (incomment) {
      p = index(substr(line, i), "*/")
      if (p == 0) { i = n + 1; continue }
      i += p + 1; incomment = 0; code = code " "; continue
    }
    if (raw != "") {
      p = index(substr(line, i), raw)
      if (p == 0) { i = n + 1; continue }
      i += p - 1 + length(raw); raw = ""; code = code "\""; continue
    }
    c = substr(line, i, 1)
    if (c == "/" && substr(line, i + 1, 1) == "/") break
    if (c == "/" && substr(line, i + 1, 1) == "*") { incomment = 1; i += 2; continue }
    if (c == "\"") {
      p1 = i > 1 ? substr(line, i - 1, 1) : ""
      p2 = i > 2 ? substr(line, i - 2, 1) : ""
      if (p1 == "R" && (p2 == "" || !isident(p2) || p2 ~ /[8uUL]/)) {
        p = index(substr(line, i + 1), "(")
        raw = ")" substr(line, i + 1, p - 1) "\""
        code = code "\""; i += p + 1; continue
      }
      j = i + 1
      while (j <= n && substr(line, j, 1) != "\"") j += (substr(line, j, 1) == "\\") ? 2 : 1
      code = code "\"\""; i = j + 1; continue
    }
    if (c == q) {
      # A digit separator (as in 1 000 000 written with quotes) is no literal.
      k = i - 1
      while (k > 0 && (isident(substr(line, k, 1)) || substr(line, k, 1) ~ /[.]/ || substr(line, k, 1) == q)) k--
      if (i > 1 && substr(line, k + 1, 1) ~ /[0-9]/) { i++; continue }
      j = i + 1
      while (j <= n && substr(line, j, 1) != q) j += (substr(line, j, 1) == "\\") ? 2 : 1
      code = code q q; i = j + 1; continue
    }
    code = code c; i++
  }
  if (code ~ /^[ \t]*#/) next         # preprocessor lines
  for (i = 1; i <= length(code); i++) {
    c = substr(code, i, 1)
    if (fn_depth > 0) {                # inside a function body: count braces
      if (c == "{") fn_depth++
      else if (c == "}" && --fn_depth == 0) {
        printf "%d\t%s:%d\t%s\n", FNR - fn_start + 1, file, fn_start, fn_name
        reset_head()
      }
      continue
    }
    if (opaque > 0) {
      if (c == "{") opaque++
      else if (c == "}") opaque--
      if (opaque == 0) reset_head()
      continue
    }
    if (c == "{") {
      prev = head; sub(/[ \t]+$/, "", prev)
      if (open_parens(head) > 0 || (in_init_list(head) && isident(substr(prev, length(prev), 1)))) {
        head = head c; init_depth = 1
        continue
      }
      kind = classify(head)
      if (kind == "fn") { fn_depth = 1; fn_start = headline ? headline : FNR; fn_name = fname(head); continue }
      if (kind == "opaque") { opaque = 1; continue }
      reset_head(); continue
    }
    if (init_depth > 0) {              # a member initializer a_{b}, a lambda
      head = head c
      if (c == "{") init_depth++
      else if (c == "}") init_depth--
      continue
    }
    if (c == ";" || c == "}") { reset_head(); continue }
    if (c == ":" && substr(code, i + 1, 1) != ":" && substr(code, i - 1, 1) != ":") {
      t = head; sub(/[ \t]+$/, "", t)
      if (t ~ /(^|[^A-Za-z0-9_])(public|private|protected|signals|slots|Q_SIGNALS|Q_SLOTS)$/) { reset_head(); continue }
    }
    if (headline == 0 && c !~ /[ \t]/) headline = FNR
    head = head c
  }
  if (headline) head = head " "
}
' q="'" "${files[@]}" | sort -t"$(printf '\t')" -k1,1nr -k2 | sed -n "1,${count}p" |
  awk -F'\t' '{ printf "%6d  %s  %s\n", $1, $2, $3 }'
