#!/usr/bin/env bash
# Makes docs/phone-and-window.png, the README's first picture: the start
# page on a phone (docs/start-phone.png, scaled to 560 pixels high) beside
# the operator window (docs/window.png, as taken), on white, with netpbm.
#
# By default it lays out the two pictures already in docs/. With TAKE=1 it
# takes them again first, into docs/: the phone's with
# scripts/start-page-screenshots.sh (headless Chromium against
# build/korimo), the window's with the WindowPicture test of qt_tests on a
# private Xvfb display (as tests/app/qt/formview_test.cpp says).
# Usage: [TAKE=1] [BUILD=build] phone-and-window.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/phone-and-window.png}")
build=${BUILD:-build}
scripts/install-deps.sh screenshot

if [ "${TAKE:-0}" = 1 ]; then
  scripts/start-page-screenshots.sh docs
  [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" -j2 --target qt_tests
  KORIMO_WINDOW_PICTURE=docs/window.png QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 800x600x24" \
    "$build/tests/qt_tests" --gtest_filter='WindowPicture.*'
fi

work=$(mktemp -d /tmp/korimo-picture.XXXXXX)
trap 'rm -rf "$work"' EXIT
pngtopnm docs/start-phone.png | pamscale -height 560 >"$work/phone.ppm"
pngtopnm docs/window.png >"$work/window.ppm"
# A thin grey frame round each, so that white edges do not run into the page.
for part in phone window; do
  pnmmargin -color gray70 1 "$work/$part.ppm" >"$work/$part-framed.ppm"
done
pnmpad -white -right 32 "$work/phone-framed.ppm" >"$work/phone-spaced.ppm"
pnmcat -white -lr -jcenter "$work/phone-spaced.ppm" "$work/window-framed.ppm" |
  pnmpad -white -left 16 -right 16 -top 16 -bottom 16 | pnmtopng -compression 9 >"$work/out.png"
mv "$work/out.png" "$out"
echo "phone-and-window: $out"
