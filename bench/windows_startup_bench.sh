#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows program's start to first paint under Wine against a bare Win32 dialog's, in
# the same run, on a virtual X display, with the clock capability dropped. Builds first.
#   bench/windows_startup_bench.sh [runs]   (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HORVANE_WINDOWS_BUILD:-build-windows}
if [ "${1:-}" != "--dropped" ]; then
  ./scripts/build-windows.sh "$build" >/dev/null
  exec capsh --drop=cap_sys_time -- -c 'exec "$0" --dropped "$1"' "$0" "${1:-15}"
fi
. scripts/wine-session.sh "$build"
wine "$build/bench/win32/startup_bench.exe" "$2" "$build/horvane.exe" \
  "$build/bench/win32/bare_dialog.exe" | tr -d '\r'
