#!/usr/bin/env bash
# Formats the tracked C++ sources with .clang-format, or with --check only says
# which of them have drifted from it (status 1), as the test command does.
#   scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.cpp.in')
if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
