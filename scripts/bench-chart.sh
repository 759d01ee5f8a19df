#!/usr/bin/env bash
# Draws the benchmark chart from a raw results file of scripts/bench.sh
# (results.txt, one key=value line per run; BENCH_OUT keeps a copy): medians
# over the rounds, korimo beside nginx.
#
#   scripts/bench-chart.sh RESULTS [OUT]
#
# OUT ends in .svg (default: RESULTS with .svg in place of .txt) or .png (cairo
# when gnuplot has it). Four panels: half-close rate and p99 against the number
# of connections, and the browser populations' achieved against asked-for rate
# and their p99 per round. Results with the browser crowds (bench group
# browsers) add two: each server's CPU per answer, and the achieved rate with
# its share of the asked-for rate.
set -euo pipefail

die() { printf 'bench-chart: %s\n' "$*" >&2; exit 1; }

(($# >= 1 && $# <= 2)) || die "usage: $0 RESULTS [OUT.svg|OUT.png]"
RESULTS=$1
OUT=${2:-${RESULTS%.txt}.svg}
[[ -r $RESULTS ]] || die "cannot read $RESULTS"
command -v gnuplot >/dev/null || die "gnuplot is missing (Debian package gnuplot-nox)"

case $OUT in
  *.svg | *.png) ;;
  *) die "OUT must end in .svg or .png: $OUT" ;;
esac

TMP=$(mktemp -d /tmp/korimo-bench-chart.XXXXXX)
trap 'rm -rf "$TMP"' EXIT

# Medians over the rounds, one small table per series:
#   hc-page-korimo.dat, hc-page-nginx.dat, hc-cgi-korimo.dat: C rate p99
#   pop.dat: browsers asked achieved percent p99-median p99-min p99-max rounds
#   br.dat: browsers, then CPU us/req, rate and percent of asked, each for korimo's
#     status.cgi, korimo's page.html and nginx's page.html ('?' where missing)
#   title.txt: the chart's title
# Files written before the bench recorded the pause: 200 ms.
awk -v dir="$TMP" -v pause=0.2 -v clk="$(getconf CLK_TCK)" '
  function sorted(key,   n, i, j, t) {  # fills s[1..n] in order, returns n
    n = cnt[key]; delete s
    for (i = 1; i <= n; i++) s[i] = val[key, i] + 0
    for (i = 2; i <= n; i++) { t = s[i]; for (j = i - 1; j >= 1 && s[j] > t; j--) s[j + 1] = s[j]; s[j + 1] = t }
    return n
  }
  function median(key,   n) { n = sorted(key); return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2 }
  function add(key, v) { if (v == "") return; cnt[key]++; val[key, cnt[key]] = v }
  {
    delete kv
    for (i = 1; i <= NF; i++) { eq = index($i, "="); if (eq) kv[substr($i, 1, eq - 1)] = substr($i, eq + 1) }
    if ("meta" in kv) {
      mode = kv["mode"]; rounds = kv["rounds"]; date = kv["date"]; standin = kv["standin"]
      if ("pop_pause" in kv) pause = kv["pop_pause"] + 0
      if (kv["clk_tck"] > 0) clk = kv["clk_tck"] + 0
      next
    }
    if (!("case" in kv) || kv["skipped"] || kv["dead"] || kv["failed"]) next
    c = kv["case"]; srv = kv["server"]
    if (c ~ /^hc[0-9]+-(page|cgi)$/) {
      split(substr(c, 3), p, "-"); series = "hc-" p[2] "-" srv
      if (!((series, p[1]) in seenc)) { seenc[series, p[1]] = 1; conc[series] = conc[series] " " p[1] }
      add(series SUBSEP p[1] SUBSEP "rate", kv["rate"]); add(series SUBSEP p[1] SUBSEP "p99", kv["p99_ms"])
    } else if (c ~ /^pop[0-9]+$/ && srv == "korimo") {
      b = substr(c, 4) + 0
      if (!(b in seenb)) { seenb[b] = 1; nb++; browsers[nb] = b }
      asked[b] = kv["browsers"] / (kv["interval"] + pause)
      add(b SUBSEP "rate", kv["rate"]); add(b SUBSEP "p99", kv["p99_ms"])
    } else if (c ~ /^br[0-9]+-(cgi|page)$/) {
      split(substr(c, 3), p, "-"); b = p[1] + 0; series = p[2] "-" srv
      if (!(b in seenbr)) { seenbr[b] = 1; nbr++; crowds[nbr] = b }
      # korimo answers after its pause, nginx at once.
      a = kv["browsers"] / (kv["interval"] + (srv == "nginx" ? 0 : pause))
      add("br" SUBSEP series SUBSEP b SUBSEP "rate", kv["rate"])
      add("br" SUBSEP series SUBSEP b SUBSEP "pct", 100 * kv["rate"] / a)
      if (kv["started"] > 0) add("br" SUBSEP series SUBSEP b SUBSEP "cpu", kv["cpu_ticks"] * 1e6 / clk / kv["started"])
    }
  }
  function brmed(series, b, m,   key) {
    key = "br" SUBSEP series SUBSEP b SUBSEP m
    return cnt[key] ? sprintf("%.1f", median(key)) : "?"
  }
  END {
    split("hc-page-korimo hc-page-nginx hc-cgi-korimo", S, " ")
    for (k = 1; k <= 3; k++) {
      n = split(conc[S[k]], cs, " "); if (n == 0) continue
      for (i = 2; i <= n; i++) { t = cs[i]; for (j = i - 1; j >= 1 && cs[j] + 0 > t + 0; j--) cs[j + 1] = cs[j]; cs[j + 1] = t }
      f = dir "/" S[k] ".dat"
      for (i = 1; i <= n; i++) {
        key = S[k] SUBSEP cs[i]
        printf "%d %.1f %.3f\n", cs[i], median(key SUBSEP "rate"), median(key SUBSEP "p99") > f
      }
      close(f)
    }
    for (i = 2; i <= nb; i++) { t = browsers[i]; for (j = i - 1; j >= 1 && browsers[j] > t; j--) browsers[j + 1] = browsers[j]; browsers[j + 1] = t }
    for (i = 1; i <= nb; i++) {
      b = browsers[i]; r = median(b SUBSEP "rate"); p99 = median(b SUBSEP "p99"); n = sorted(b SUBSEP "p99")
      printf "%d %.1f %.1f %.1f %.1f %.1f %.1f %d\n", b, asked[b], r, 100 * r / asked[b], p99, s[1], s[n], n > (dir "/pop.dat")
    }
    for (i = 2; i <= nbr; i++) { t = crowds[i]; for (j = i - 1; j >= 1 && crowds[j] > t; j--) crowds[j + 1] = crowds[j]; crowds[j + 1] = t }
    split("cgi-korimo page-korimo page-nginx", BS, " ")
    for (i = 1; i <= nbr; i++) {
      b = crowds[i]; line = b
      for (m = 1; m <= 3; m++) { split("cpu rate pct", M, " "); for (k = 1; k <= 3; k++) line = line " " brmed(BS[k], b, M[m]) }
      print line > (dir "/br.dat")
    }
    printf "korimo beside nginx on loopback: %s run of %s, %d round(s), medians%s\n",
      mode == "" ? "a" : mode, date == "" ? "unknown date" : date, rounds,
      standin != "" ? " (KORIMO IS PLAYED BY A STAND-IN: " standin ")" : "" > (dir "/title.txt")
  }' "$RESULTS"

# A third row of panels when the results hold the browser crowds.
ROWS=2
[[ -s $TMP/br.dat ]] && ROWS=3
case $OUT in
  *.svg) TERM_LINE="set terminal svg size 1200,$((ROWS * 450)) dynamic enhanced font 'Sans,12' background '#ffffff'" ;;
  *.png)
    if gnuplot -e 'set terminal' 2>&1 | grep -q pngcairo; then
      TERM_LINE="set terminal pngcairo size 1400,$((ROWS * 525)) enhanced font 'Sans,11' background '#ffffff'"
    else
      TERM_LINE="set terminal png size 1400,$((ROWS * 525)) enhanced background '#ffffff'"
    fi ;;
esac

# clause FILE TITLE STYLE COLUMNS: one plot clause, when FILE holds data.
clauses=""
clause() {
  [[ -s $TMP/$1 ]] || return 0
  clauses+="${clauses:+, }'$TMP/$1' using $4 with $3 title '$2'"
}
# panel_plot: the panel's plot; one without data still shows its axes and says why.

# The three half-close series (korimo's page and chat view, nginx's page),
# column 2 (rate) or 3 (p99) against concurrency, as one panel.
halfclose_series() {
  clause hc-page-korimo.dat 'korimo, page.html' 'linespoints ls 1' "1:$1"
  clause hc-cgi-korimo.dat 'korimo, status.cgi' 'linespoints ls 2' "1:$1"
  clause hc-page-nginx.dat 'nginx, page.html' 'linespoints ls 3' "1:$1"
  panel_plot
}

# br_bars FIRST LIFT LABEL...: three bars per crowd size from br.dat columns
# FIRST..FIRST+2 (korimo's status.cgi, korimo's page, nginx's page), each
# labelled by its gnuplot expression LIFT character heights above the bar (a
# label of two lines needs more); a clustered histogram puts bar k of row r at
# r + (k - 1) / 4.
br_bars() {
  local first=$1 lift=$2 k
  local titles=("korimo, status.cgi" "korimo, page.html" "nginx, page.html")
  local colours=("#2ca02c" "#1f5fbf" "#d95f02")
  shift 2
  clauses=""
  for k in 0 1 2; do
    clauses+="${clauses:+, }'$TMP/br.dat' using $((first + k)):xtic(1) lc rgb '${colours[k]}' title '${titles[k]}'"
  done
  for k in 0 1 2; do
    clauses+=", '$TMP/br.dat' using (\$0 + $((k - 1)) * 0.25):$((first + k)):($1) with labels offset 0, $lift font ',10' notitle"
    shift
  done
  echo "plot $clauses"
  clauses=""
}

panel_plot() {
  if [[ -n $clauses ]]; then
    echo "plot $clauses"
  else
    # gnuplot refuses a plot without points: a constant outside the range instead.
    echo "set label 1 'no data in these results' at graph 0.5, 0.5 center"
    echo "set yrange [1:10]; plot 100 notitle"
    echo "unset label 1"
  fi
  clauses=""
}

{
  echo "$TERM_LINE"
  echo "set output '$OUT'"
  echo "set encoding utf8"
  echo "set grid lc rgb '#dddddd'"
  echo "set style line 1 lc rgb '#1f5fbf' lw 2 pt 7 ps 1.0"
  echo "set style line 2 lc rgb '#2ca02c' lw 2 dt 2 pt 5 ps 1.0"
  echo "set style line 3 lc rgb '#d95f02' lw 2 pt 9 ps 1.1"
  echo "set style line 4 lc rgb '#888888' lw 1.5 dt 3"
  echo "set style line 5 lc rgb '#c00000' lw 1.5 dt 4"
  printf 'set multiplot layout %d,2 title "%s" font ",14"\n' "$ROWS" "$(sed 's/"/\\"/g' "$TMP/title.txt")"

  # (a) half-close rate
  echo "set title 'Half-close closed loop: answers per second'"
  echo "set logscale x; set xrange [0.7:750]; set xtics ('1' 1, '10' 10, '100' 100, '500' 500)"
  echo "set xlabel 'concurrent connections C (log scale)'"
  echo "set ylabel 'rate (req/s)'; set yrange [0:*]; set key bottom right"
  halfclose_series 2

  # (b) half-close p99
  echo "set title 'Half-close closed loop: p99 latency, connect to close'"
  echo "set ylabel 'p99 latency (ms, log scale)'; set logscale y; set yrange [*:*]; set key top left"
  halfclose_series 3

  # (c) populations: achieved against asked-for rate
  echo "unset logscale; set xrange [0:55000]; set xtics ('10 000' 10000, '20 000' 20000, '50 000' 50000)"
  echo "set title 'Browser populations (status.cgi every 5 s, korimo): rate'"
  echo "set xlabel 'browsers'; set ylabel 'rate (req/s)'; set yrange [0:*]; set key top left"
  echo "set offsets 0, 0, graph 0.12, 0"  # room for the percentages above the points
  if [[ -s $TMP/pop.dat ]]; then
    clauses="'$TMP/pop.dat' using 1:2 with linespoints ls 4 title 'asked for (browsers / (5 s + the 200 ms pause))'"
    clauses+=", '$TMP/pop.dat' using 1:(0.95*\$2) with lines ls 5 title '95 % of asked'"
    clauses+=", '$TMP/pop.dat' using 1:3 with linespoints ls 1 title 'achieved (median)'"
    clauses+=", '$TMP/pop.dat' using 1:3:(sprintf('%.1f %%', \$4)) with labels offset 0, 1.2 font ',10' notitle"
  fi
  panel_plot

  # (d) populations: p99 per round
  echo "set title 'Browser populations: p99 latency per round (median, min to max)'"
  echo "set ylabel 'p99 latency (ms, log scale)'; set logscale y; set yrange [*:*]; set key top left"
  echo "set offsets 0, 0, 0, 0"
  if [[ -s $TMP/pop.dat ]]; then
    clauses="'$TMP/pop.dat' using 1:5:6:7 with yerrorlines ls 1 title 'korimo p99'"
    clauses+=", 205 with lines ls 5 title '205 ms'"
  fi
  panel_plot

  if ((ROWS == 3)); then
    # (e), (f) browser crowds: bars per crowd size, korimo's chat view and page
    # beside nginx's page; br.dat columns 2-4 CPU, 5-7 rate, 8-10 percent of asked.
    echo "unset logscale; set offsets 0, 0, graph 0.1, 0; set datafile missing '?'"
    echo "set style data histograms; set style histogram clustered gap 1; set style fill solid 0.8 border -1"
    echo "set boxwidth 0.9; set xrange [-0.6:$(($(wc -l <"$TMP/br.dat") - 1)).6]; set xtics auto; set key top right"
    echo "set xlabel 'browsers, each asking again 5 s after its answer, sending side open'"
    echo "set title 'Browser crowds: server CPU per answer (×: korimo over nginx)'"
    echo "set ylabel 'CPU µs per request (utime+stime)'; set yrange [0:*]"
    br_bars 2 1.7 'valid(4) ? sprintf("%.0f\n×%.1f", $2, $2 / $4) : sprintf("%.0f\n", $2)' \
      'valid(4) ? sprintf("%.0f\n×%.1f", $3, $3 / $4) : sprintf("%.0f\n", $3)' 'sprintf("%.0f\n", $4)'
    echo "set title 'Browser crowds: answers per second (% of what the crowd asks)'"
    echo "set ylabel 'rate (req/s)'; set yrange [0:*]; set key top left"
    br_bars 5 1 'sprintf("%.1f %%", $8)' 'sprintf("%.1f %%", $9)' 'sprintf("%.1f %%", $10)'
  fi
  echo "unset multiplot"
} >"$TMP/chart.gp"

gnuplot "$TMP/chart.gp" || die "gnuplot failed (script: $TMP/chart.gp)"
printf 'bench-chart: %s\n' "$OUT" >&2
