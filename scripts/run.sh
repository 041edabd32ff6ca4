#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a Debian machine, builds Horvane and opens its window. When the program
# is built to ask this machine and no time service answers here, it starts our own
# service (horvane-timed) on port 80 for as long as the window is open.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh

build=${HORVANE_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target horvane horvane-timed

host=$(sed -n 's/^HORVANE_TIME_HOST:STRING=//p' "$build/CMakeCache.txt")
# The service is started only for a host that names this machine's loopback.
# `getent hosts` resolves as the program does, whatever interfaces are up (the
# `ahosts` forms ask with AI_ADDRCONFIG and find nothing where only the loopback is).
addr=$(getent hosts "$host" 2>/dev/null | awk 'NR == 1 { print $1 }' || true)
# localhost may come back as ::1 first; the program tries 127.0.0.1 for it as well,
# which works where IPv6 is off too.
[ "$host" = localhost ] && [ "$addr" = ::1 ] && addr=127.0.0.1
answers() { timeout 2 bash -c "exec 3<>/dev/tcp/$1/80" 2>/dev/null; }

timed_pid=""
stop_timed() { [ -n "$timed_pid" ] && kill "$timed_pid" 2>/dev/null || true; }
trap stop_timed EXIT

if [[ "$addr" == 127.* ]] && ! answers "$addr"; then
  timed="$PWD/$build/horvane-timed"
  if [ "$(id -u)" -eq 0 ]; then
    "$timed" --address "$addr" --port 80 &   # gives up root after binding
  else
    # Port 80 needs one capability; grant the service that alone, never root.
    if [ "$(sysctl -n net.ipv4.ip_unprivileged_port_start 2>/dev/null || echo 1024)" -gt 80 ] &&
      ! getcap "$timed" 2>/dev/null | grep -q cap_net_bind_service; then
      echo "Granting horvane-timed the capability to listen on port 80 (sudo)..." >&2
      sudo setcap cap_net_bind_service=+ep "$timed"
    fi
    "$timed" --address "$addr" --port 80 &
  fi
  timed_pid=$!
  for _ in $(seq 50); do answers "$addr" && break; sleep 0.1; done
fi

"$build/horvane" "$@"
