#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows part of the test command: builds the Windows program and its tests with
# mingw-w64 (scripts/build-windows.sh) and runs them under Wine in a throw-away prefix
# kept in the build folder, with the capability to set the clock dropped. Prints the
# seconds it took.
#   scripts/test-windows.sh [linux-build-folder]   (default build-test: its horvane-timed
#                                                   serves the window's and https tests)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HORVANE_WINDOWS_BUILD:-build-windows}

if [ "${1:-}" != "--dropped" ]; then
  start=$(date +%s)
  export HORVANE_LINUX_BUILD=$PWD/${1:-build-test}
  ./scripts/build-windows.sh "$build"
  # Every Wine process runs without the capability to set the clock.
  capsh --drop=cap_sys_time -- -c 'exec "$0" --dropped' "$0"
  echo "Windows part of the tests: $(($(date +%s) - start)) s"
  exit 0
fi

. scripts/wine-session.sh "$build"

ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
tests/win32/window_test.sh "$build" "$HORVANE_LINUX_BUILD"
tests/win32/https_test.sh "$build" "$HORVANE_LINUX_BUILD"
tests/win32/high_dpi_test.sh "$build"
tests/win32/accessibility_test.sh "$build"
tests/win32/installer_test.sh "$build" "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
