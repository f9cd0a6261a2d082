#!/usr/bin/env bash
# Fails when a C++ file that git knows is not in the committed .clang-format style.
# Only git-listed files are read, so build folders and generated code never count.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
[ ${#files[@]} -eq 0 ] && exit 0
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run -Werror "${files[@]}" 2>"$report"; then
  grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$report" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
  echo "to format them: git ls-files '*.cpp' '*.h' | xargs clang-format -i" >&2
  exit 1
fi
