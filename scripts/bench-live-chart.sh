#!/usr/bin/env bash
# Draws the live room's chart from a raw results file of scripts/bench.sh
# (BENCH_OUT keeps a copy) with the group live in it: medians over the
# rounds, korimo beside the floor (one thread writing to every socket).
#
#   scripts/bench-live-chart.sh RESULTS [OUT]
#
# OUT ends in .svg (default: RESULTS with -live.svg in place of .txt). Two
# panels, one bar per case and server: the delivery p50 and p99 (from the
# post's answer to each stream's receipt of the line), and the server's CPU
# per delivered copy.
set -euo pipefail

die() { printf 'bench-live-chart: %s\n' "$*" >&2; exit 1; }

(($# >= 1 && $# <= 2)) || die "usage: $0 RESULTS [OUT.svg]"
RESULTS=$1
OUT=${2:-${RESULTS%.txt}-live.svg}
[[ -r $RESULTS ]] || die "cannot read $RESULTS"
[[ $OUT == *.svg ]] || die "OUT must end in .svg: $OUT"
command -v gnuplot >/dev/null || die "gnuplot is missing (Debian package gnuplot-nox)"

TMP=$(mktemp -d /tmp/korimo-bench-live-chart.XXXXXX)
trap 'rm -rf "$TMP"' EXIT

# live.dat: label p50 p99 us-per-copy, one line per case and server that has
# figures, in the bench's order of cases, the floor first.
awk '
  function median(key,   n, i, j, t) {
    n = cnt[key]; delete s
    for (i = 1; i <= n; i++) s[i] = val[key, i] + 0
    for (i = 2; i <= n; i++) { t = s[i]; for (j = i - 1; j >= 1 && s[j] > t; j--) s[j + 1] = s[j]; s[j + 1] = t }
    return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
  }
  function add(key, v) { cnt[key]++; val[key, cnt[key]] = v }
  {
    delete kv
    for (i = 1; i <= NF; i++) { eq = index($i, "="); if (eq) kv[substr($i, 1, eq - 1)] = substr($i, eq + 1) }
    if (kv["mode"] != "live" || kv["skipped"] || kv["dead"] || kv["failed"] || kv["copies"] + 0 == 0) next
    key = kv["case"] "|" kv["server"]
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    add(key "|p50", kv["deliver_p50_ms"]); add(key "|p99", kv["deliver_p99_ms"]); add(key "|cpu", kv["cpu_us_per_copy"])
  }
  END {
    for (k = 1; k <= n; k++) {
      split(order[k], p, "|")
      label = p[1]; sub(/^live-?/, "", label); sub(/say100/, "10000, 100/s", label); label = label " " p[2]
      printf "\"%s\" %.2f %.2f %.2f\n", label, median(order[k] "|p50"), median(order[k] "|p99"), median(order[k] "|cpu")
    }
  }' "$RESULTS" >"$TMP/live.dat"
[[ -s $TMP/live.dat ]] || die "no live rows with figures in $RESULTS"

gnuplot <<GNUPLOT
set terminal svg size 1000,420 dynamic font "sans,11" background rgb "white"
set output "$OUT"
set multiplot layout 1,2 title "The live room: korimo beside the floor (one thread writing to every stream)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set xtics rotate by -30 scale 0
set grid ytics
set key top left
set title "Delivery, post answered to line received (ms)"
set ylabel "ms"
plot "$TMP/live.dat" using 2:xtic(1) title "p50" lc rgb "#4a90d9", \
     "" using 3 title "p99" lc rgb "#d9534f"
set title "Server CPU per delivered copy (µs)"
set ylabel "µs"
plot "$TMP/live.dat" using 4:xtic(1) title "CPU µs/copy" lc rgb "#5cb85c"
unset multiplot
GNUPLOT
printf 'bench-live-chart: %s\n' "$OUT" >&2
