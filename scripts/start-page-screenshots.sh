#!/usr/bin/env bash
# Takes the start page's pictures in docs/: start-phone.png (390x844,
# mobile), start-desktop.png and start-dark.png (the phone in dark mode),
# in headless Chromium against build/korimo (or KORIMO_BIN) on a free
# loopback port, with a few lines posted through the page.
# Usage: start-page-screenshots.sh [OUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs}")
scripts/install-deps.sh screenshot
scripts/setup-browser-test.sh
bin=${KORIMO_BIN:-build/korimo}
if [ -z "${KORIMO_BIN:-}" ]; then
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j2 --target korimo
fi
mkdir -p "$out"
KORIMO_BIN=$(realpath "$bin") node scripts/start-page-screenshots.mjs \
  "$out/start-phone.png" "$out/start-desktop.png" "$out/start-dark.png"
echo "wrote $out/start-phone.png, $out/start-desktop.png, $out/start-dark.png"
