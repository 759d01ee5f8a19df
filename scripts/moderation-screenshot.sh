#!/usr/bin/env bash
# Takes docs/moderation.png: the moderation window as the ModerationPicture
# test of qt_tests draws it on a private Xvfb display, with lines from two
# browsers and the operator, a browser's line selected, the rules of the
# room set, and the join card at http://192.168.1.20:8080/ (an address the
# test gives, not this machine's).
# Usage: moderation-screenshot.sh [OUT.png]; BUILD names the build folder
# (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/moderation.png}")
build=${BUILD:-build}
scripts/install-deps.sh screenshot
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j2 --target qt_tests
KORIMO_MODERATION_PICTURE="$out" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x800x24" \
  "$build/tests/qt_tests" --gtest_filter='ModerationPicture.*'
echo "moderation-screenshot: $out"
