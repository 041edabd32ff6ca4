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

# One virtual X display for the whole Wine session: Wine's desktop process binds to the
# display of the first program.
display_file=$(mktemp)
exec 3>"$display_file"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'wineserver -k 2>/dev/null || true; kill $xvfb 2>/dev/null || true; rm -f "$display_file"' EXIT
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$display_file")

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
wineserver -p
# Wine's own services start with the first program; started here, they do not hold the
# test runner's output open.
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null

ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
tests/win32/window_test.sh "$build" "$HORVANE_LINUX_BUILD"
tests/win32/installer_test.sh "$build" "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
