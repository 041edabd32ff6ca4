#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How close SET sets the clock on Windows (under Wine) through a link of 20 +- 5 ms each
# way, beside the Linux program on the same kind of link in the same run: the Linux
# figures from bench/set_accuracy_bench (its condition c, its own relay), the Windows
# ones from bench/win32/set_accuracy_bench.exe against horvane-timed through
# tests/win32/delay_relay.py. Builds both first; Wine runs without the capability to set
# the clock, in Universal Time.
#   bench/windows_set_accuracy_bench.sh [runs]   (default 20 SETs each)
#   HORVANE_WINDOWS_BUILD (default build-windows), HORVANE_LINUX_BUILD (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HORVANE_WINDOWS_BUILD:-build-windows}
linux=${HORVANE_LINUX_BUILD:-build}
runs=${1:-20}
if [ "$runs" != "--dropped" ]; then
  ./scripts/build-windows.sh "$build" >/dev/null
  cmake --build "$linux" --parallel "${HORVANE_JOBS:-6}" --target horvane-timed \
    set_accuracy_bench >/dev/null
  echo "== Linux program"
  "$linux/bench/set_accuracy_bench" --runs "$runs" --only c
  echo
  echo "== Windows program"
  exec capsh --drop=cap_sys_time -- -c 'exec "$0" --dropped "$1" "$2"' "$0" "$runs" "$linux"
fi
runs=$2
linux=$3
. scripts/wine-session.sh "$build"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap 'cleanup; wineserver -k 2>/dev/null || true; kill $wine_xvfb 2>/dev/null || true; rm -f "$wine_display_file"' EXIT

"$linux/horvane-timed" --address 127.0.0.1 --port 0 2>"$work/timed.log" &
pids+=($!)
for _ in $(seq 100); do grep -q serving "$work/timed.log" && break; sleep 0.05; done
port=$(sed -n 's|.*127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/timed.log")
python3 tests/win32/delay_relay.py "$port" 20 20 5 >"$work/relay.port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/relay.port" ] && break; sleep 0.05; done
echo "horvane-timed through a relay, 20 +- 5 ms each way (error of the clock after SET against"
echo "the true time, positive: set ahead)"
TZ=UTC wine "$build/bench/win32/set_accuracy_bench.exe" 127.0.0.1 "$(cat "$work/relay.port")" \
  "$runs" | tr -d '\r'
