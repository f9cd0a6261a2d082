#!/usr/bin/env bash
# Takes docs/screenshot-main-window.png: runs the end-to-end story headless up to the first
# processed result (signed in, two documents, two selections, Process, History) and saves the
# main window as the user would see it. Uses Xvfb when xvfb-run is installed, else Qt's
# offscreen platform.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUENOR_SCREENSHOT_BUILD:-$root/build-screenshot}"
out="${1:-$root/docs/screenshot-main-window.png}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target test_e2e_flow --parallel "$(nproc)"

mkdir -p "$(dirname "$out")"
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
export QTWEBENGINE_DISABLE_SANDBOX=1
export QUENOR_E2E_SCREENSHOT="$out"
steps="EndToEnd.Step01*:EndToEnd.Step02*:EndToEnd.Step03*:EndToEnd.Step04*:EndToEnd.Step05*:EndToEnd.Step06*"
log="$build/screenshot.log"
run=("$build/tests/e2e/test_e2e_flow" --gtest_filter="$steps" --gtest_brief=1)
if command -v xvfb-run >/dev/null 2>&1; then
  run=(env QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1600x1000x24" "${run[@]}")
else
  run=(env QT_QPA_PLATFORM=offscreen "${run[@]}")
fi
if ! "${run[@]}" >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "[screenshot] the story failed; see $log" >&2
  exit 1
fi
echo "[screenshot] $out"
