#!/usr/bin/env bash
# Builds the benchmarks (-DQUENOR_BUILD_BENCH=ON) in their own build folder and runs every one found.
# Usage: bench/run.sh [build-dir]   (default: <repo>/build-bench)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-bench}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENOR_BUILD_BENCH=ON -DQUENOR_BUILD_TESTS=OFF >/dev/null
# Ninja's per-folder target builds bench/ and what it links, nothing else.
cmake --build "$build" --target bench/all --parallel 2

status=0
found=0
while IFS= read -r exe; do
  found=1
  echo "== ${exe#"$build"/}"
  "$exe" || status=1
done < <(find "$build/bench" -type f -perm -u+x -not -path '*/CMakeFiles/*' -not -path '*_autogen/*' | sort)
if [ $found -eq 0 ]; then
  echo "[bench] no benchmarks found" >&2
  exit 1
fi
exit $status
