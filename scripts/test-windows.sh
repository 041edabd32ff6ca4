#!/usr/bin/env bash
# The Windows part of the test command: builds the Windows program and its tests with
# mingw-w64 (scripts/build-windows.sh) and runs them under Wine in a throw-away prefix
# kept in the build folder, with the capability to set the clock dropped. Prints the
# seconds it took.
#   scripts/test-windows.sh [linux-build-folder]   (default build-test: its horvane-timed
#                                                   serves the window's test)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HORVANE_WINDOWS_BUILD:-build-windows}
export WINEPREFIX=$PWD/$build/wineprefix WINEARCH=win64 WINEDEBUG=-all
# No downloads of Wine's .NET and HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="

if [ "${1:-}" != "--dropped" ]; then
  start=$(date +%s)
  export HORVANE_LINUX_BUILD=$PWD/${1:-build-test}
  ./scripts/build-windows.sh "$build"
  # Every Wine process runs without the capability to set the clock.
  capsh --drop=cap_sys_time -- -c 'exec "$0" --dropped' "$0"
  echo "Windows part of the tests: $(($(date +%s) - start)) s"
  exit 0
fi

# Bit 25 of the effective set is CAP_SYS_TIME: never run Wine with it.
capeff=$(awk '/^CapEff:/ {print $2}' /proc/self/status)
if (((0x$capeff >> 25) & 1)); then
  echo "test-windows: refusing to run with CAP_SYS_TIME" >&2
  exit 1
fi

trap 'wineserver -k 2>/dev/null || true' EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
wineserver -p
# Wine's own services start with the first program; started here, they do not hold the
# test runner's output open.
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null

ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
