#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Opens the window of a build (scripts/run.sh makes one): when the program is built to
# ask this machine and no time service answers here, it starts our own service
# (horvane-timed) on port 80 for as long as the window is open. When the service
# cannot start, one line says why and what to do, and the window opens all the same.
# Usage: scripts/open-window.sh BUILD [horvane option...]
set -euo pipefail
build=$(cd "$1" && pwd)
shift
timed="$build/horvane-timed"

host=$(sed -n 's/^HORVANE_TIME_HOST:STRING=//p' "$build/CMakeCache.txt")
# The service is started only for a host that names this machine's loopback.
# `getent hosts` resolves as the program does, whatever interfaces are up (the
# `ahosts` forms ask with AI_ADDRCONFIG and find nothing where only the loopback is).
addr=$(getent hosts "$host" 2>/dev/null | awk 'NR == 1 { print $1 }' || true)
# localhost may come back as ::1 first; the program tries 127.0.0.1 for it as well,
# which works where IPv6 is off too.
[ "$host" = localhost ] && [ "$addr" = ::1 ] && addr=127.0.0.1

answers() { timeout 2 bash -c "exec 3<>/dev/tcp/$addr/80" 2>/dev/null; }
# What answers there is a time service when its page, past the headers, holds a UTC
# stamp, as GET reads it.
serves_time_page() {
  timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/80" &&
    printf "GET /cgi-bin/timer.pl HTTP/1.0\r\nHost: %s\r\n\r\n" "$1" >&3 && cat <&3' \
    "$addr" "$host" 2>/dev/null | sed "1,/^\r\?$/d" | grep -q UTC
}
# "nginx (pid 812)"; empty where ss may not see the process (another user's, as non-root).
port_holder() {
  ss -Hltnp 'sport = :80' 2>/dev/null |
    sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' | head -n 1
}
not_started() { echo "horvane-timed not started: $*; GET and SET will fail." >&2; }
site_build="or build for your site's time service: cmake -DHORVANE_TIME_HOST=<host>"
# Port 80 needs one capability; the service gets that alone, never root. Through sudo,
# at once when it asks no password, else after its prompt on a terminal.
may_bind() {
  [ "$(id -u)" -eq 0 ] && return
  [ "$(sysctl -n net.ipv4.ip_unprivileged_port_start 2>/dev/null || echo 1024)" -le 80 ] && return
  getcap "$timed" 2>/dev/null | grep -q cap_net_bind_service && return
  command -v sudo >/dev/null && { sudo -n true 2>/dev/null || [ -t 0 ]; } || return
  echo "Granting horvane-timed the capability to listen on port 80 (sudo)..." >&2
  sudo setcap cap_net_bind_service=+ep "$timed"
}

timed_pid=""
stop_timed() { [ -n "$timed_pid" ] && kill "$timed_pid" 2>/dev/null || true; }
trap stop_timed EXIT

if [[ "$addr" == 127.* ]]; then
  if answers; then
    if ! serves_time_page; then
      holder=$(port_holder)
      not_started "port 80 of $addr is held by ${holder:-another program (sudo ss -ltnp names it)}," \
        "which serves no time page; stop it, $site_build"
    fi
  elif ! may_bind; then
    not_started "port 80 needs a capability: sudo setcap cap_net_bind_service=+ep $timed," \
      "$site_build"
  else
    "$timed" --address "$addr" --port 80 & # as root it gives up root after binding
    timed_pid=$!
    for _ in $(seq 50); do
      answers && break
      kill -0 "$timed_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$timed_pid" 2>/dev/null || not_started "it ended at once, saying why above"
  fi
fi

"$build/horvane" "$@"
