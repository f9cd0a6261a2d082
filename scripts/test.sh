#!/usr/bin/env bash
# Builds everything and runs every test headless under ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The fast checks come first: a file out of format fails the run before the build starts.
bash scripts/check_format.sh
# Sources, folders and libraries never depend on each other in a circle.
python3 scripts/check_cycles.py
bash scripts/build.sh
cd "${QUENOR_BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure --parallel "$(nproc)"
