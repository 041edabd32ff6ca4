#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formats the tracked C++ sources with .clang-format and gives every tracked source
# file its licence line at the head, or with --check only says which files have
# drifted from either (status 1), as the test command does.
#   scripts/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
[ "${1:-}" = "--check" ] && check=true

mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.cpp.in')
if $check; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi

# The licence line, in each kind of source's own comment, within its first three
# lines (after a #! line).
licence="SPDX-License-Identifier: MIT"
comment_of() {
  case "$1" in
    *.cpp | *.h | *.cpp.in | *.c | *.rc | *.rc.in) echo "//" ;;
    *.nsi | *.nsi.in) echo ";" ;;
    doc/*.[1-8].in) echo '.\"' ;;
    */CMakeLists.txt | CMakeLists.txt | *.cmake | *.sh | *.py | .ci/run | debian/rules) echo "#" ;;
    debian/tests/control) ;;
    debian/tests/*) echo "#" ;;
  esac
}
missing=()
while IFS= read -r -d '' file; do
  marker=$(comment_of "$file")
  [ -n "$marker" ] && [ -f "$file" ] || continue
  head -n 3 "$file" | grep -qF "$licence" && continue
  if $check; then
    missing+=("$file")
    continue
  fi
  text=$(cat "$file"; echo x)
  text=${text%x}
  skip=0
  [ "${text:0:2}" = "#!" ] && skip=1
  # Written in place, so that the file keeps its mode.
  { head -n "$skip" <<<"$text"; printf '%s %s\n' "$marker" "$licence"
    tail -n "+$((skip + 1))" <<<"$text"; } | head -c -1 >"$file"
done < <(git ls-files -z)
for file in "${missing[@]}"; do
  echo "$file: no \"$licence\" line at its head (scripts/format.sh adds it)" >&2
done
[ ${#missing[@]} -eq 0 ]
