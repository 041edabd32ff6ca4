#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows window under Wine on a virtual X display: it opens, GET shows the stamp of
# our service on 127.0.0.1, SETUP stores the choice in Wine's registry, SET succeeds
# against our service (Wine takes a change within half a second) and fails against one an
# hour off, and a second launch hands over to the running copy. Through relays that hold
# what passes: the window stays live through a held page and runs a click made meanwhile
# after the command, a page held past the bound ends the fetch at 30 s, and SET succeeds
# through 600 ms each way. Run by test-windows.sh in its Wine session on its virtual
# display, without the capability to set the clock.
#   tests/win32/window_test.sh WINDOWS-BUILD LINUX-BUILD
set -euo pipefail
build=$(realpath "$1")
timed=$(realpath "$2")/horvane-timed
here=$(dirname "$(realpath "$0")")
program=$build/tests/win32/horvane-loopback.exe
# Its lines as Linux writes them: Wine turns a console program's line ends into CRLF.
drive() { wine "$build/tests/win32/drive_window.exe" "$@" | tr -d '\r'; }
. "$here/test_processes.sh" "window test"

[ -n "${DISPLAY:-}" ] || fail "no X display: run by scripts/test-windows.sh"

"$timed" --address 127.0.0.1 --port 0 2>"$work/timed.log" &
pids+=($!)
python3 "$here/hour_off_server.py" >"$work/hour_off.port" &
pids+=($!)
for _ in $(seq 100); do
  grep -q serving "$work/timed.log" && [ -s "$work/hour_off.port" ] && break
  sleep 0.05
done
port=$(sed -n 's|.*127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/timed.log")
hour_off_port=$(cat "$work/hour_off.port")
[ -n "$port" ] && [ -n "$hour_off_port" ] || fail "the services did not start"

# Relays to our service: the page held 8 s, held 45 s, and 600 ms each way.
for relay in "held 0 8000" "stuck 0 45000" "far 600 600"; do
  read -r name out back <<<"$relay"
  python3 "$here/delay_relay.py" "$port" "$out" "$back" >"$work/$name.port" &
  pids+=($!)
done
for _ in $(seq 100); do
  [ -s "$work/held.port" ] && [ -s "$work/stuck.port" ] && [ -s "$work/far.port" ] && break
  sleep 0.05
done
held_port=$(cat "$work/held.port")
stuck_port=$(cat "$work/stuck.port")
far_port=$(cat "$work/far.port")

wine reg delete 'HKCU\Software\Quenbrook\Horvane' /f >/dev/null 2>&1 || true

# Opens the window over the service on 127.0.0.1:$1; its process in $window_pid.
open_window() {
  wine "$program" 127.0.0.1 "$1" &
  window_pid=$!
  pids+=($window_pid)
  drive wait || fail "the window did not open"
}
# Closes it and checks that the program ended normally.
close_window() {
  drive close
  wait "$window_pid" || fail "the program ended with $?"
}

# Against our service.
open_window "$port"
log=$(drive click 1004)
grep -q "Time was successfully retrieved from the server:" <<<"$log" || fail "GET: $log"
grep -Eq "^[0-9]{2}:[0-9]{2}:[0-9]{2} UTC" <<<"$log" || fail "GET shows no stamp: $log"
import -window root "$build/window.png"
echo "window test: GET: $(tr '\r\n' '  ' <<<"$log")"
read -r x y <<<"$(drive spot)"
colour=$(convert "$build/window.png" -format "%[pixel:p{$x,$y}]" info:)
[ "$colour" = "srgb(255,255,220)" ] || fail "the background at $x,$y is $colour"

stored_type() { wine reg query 'HKCU\Software\Quenbrook\Horvane' /v ConnectionType | tr -d '\r'; }
for choice in 1 0 1; do
  opened=$(drive setup "$choice") || fail "SETUP did not close with OK"
  expected=$((1 - choice))  # what the previous OK stored; nothing before the first
  [ "$opened" = "opened with $expected, logo shown" ] || fail "SETUP $opened"
  grep -Eq "ConnectionType +REG_DWORD +0x$choice\$" <<<"$(stored_type)" ||
    fail "SETUP stored: $(stored_type)"
done
echo "window test: SETUP showed the stored choice and its logo, and stored 1, 0, 1"

# A second launch while the panel is open brings the panel forward; cancelling the panel
# stores nothing.
drive open-setup || fail "SETUP did not open the panel"
status=0
timeout 60 wine "$program" 127.0.0.1 "$port" || status=$?
[ "$status" -eq 255 ] || fail "a second launch over the panel ended with $status, not 255"
[ "$(drive front panel)" = front ] || fail "the open panel was not brought forward"
drive cancel-setup 0 || fail "the panel did not close on cancel"
grep -Eq "ConnectionType +REG_DWORD +0x1\$" <<<"$(stored_type)" || fail "cancel stored: $(stored_type)"
echo "window test: a second launch over the open panel brought it forward; cancel stored nothing"

log=$(drive click 1005)
grep -q "Time was successfully synchronized" <<<"$log" || fail "SET against our service: $log"
echo "window test: SET: $(tr '\r\n' '  ' <<<"$log")"

# Status 255 comes only once the running copy's window was found. With no window manager
# on the virtual display, Wine keeps no window minimised or behind another, so "in front"
# below shows the window is shown and active, not that it moved.
status=0
timeout 60 wine "$program" 127.0.0.1 "$port" || status=$?
[ "$status" -eq 255 ] || fail "a second launch ended with $status, not 255"
[ "$(drive front)" = front ] || fail "the running copy was not brought forward"
echo "window test: a second launch handed over (status 255)"
close_window

# A page held 8 s: the window answers the shell's hung-window check within 1 s
# throughout, SETUP clicked with the mouse meanwhile opens its panel only once GET has
# ended, and a second launch meanwhile hands over at once: the window takes its request
# to come forward (within 5 s, or the launch brings it forward itself) and serves it
# after GET.
open_window "$held_port"
(
  sleep 2
  status=0
  started=$(date +%s%N)
  timeout 60 wine "$program" 127.0.0.1 "$held_port" || status=$?
  echo "$status $((($(date +%s%N) - started) / 1000000))" >"$work/second.status"
) &
pids+=($!)
live=$(drive live 1004 "Time was successfully retrieved from the server:" 1006 1000) ||
  fail "GET of a held page: $live"
echo "window test: GET of a page held 8 s: $live"
[ -s "$work/second.status" ] || fail "a second launch during GET waited for it"
read -r status took <"$work/second.status"
[ "$status" -eq 255 ] || fail "a second launch during GET ended with $status, not 255"
[ "$took" -lt 4500 ] || fail "a second launch during GET took $took ms to hand over"
echo "window test: a second launch during GET handed over in $took ms"
drive cancel-setup 0 || fail "SETUP clicked during GET did not open the panel after it"
log=$(drive log)
grep -Eq "^[0-9]{2}:[0-9]{2}:[0-9]{2} UTC" <<<"$log" || fail "GET was cut short: $log"
echo "window test: SETUP clicked during GET opened the panel after it"
close_window

# A page held 45 s: the fetch ends at the bound of 30 s with the failure to connect; the
# command's time beyond that is the typing, 30 ms a character.
open_window "$stuck_port"
live=$(drive live 1004 "Cannot connect to the server: 127.0.0.1") || fail "GET held 45 s: $live"
read -r after units <<<"$(sed -n 's/.*text after \([0-9]*\) ms; log \([0-9]*\) units/\1 \2/p' <<<"$live")"
fetch=$((after - 30 * units))
[ "$fetch" -ge 29500 ] && [ "$fetch" -le 31500 ] ||
  fail "a page held 45 s ended the fetch after $fetch ms besides the typing: $live"
echo "window test: a page held 45 s ended the fetch after $fetch ms besides the typing"
close_window

# 600 ms each way: SET takes the service's instants, and Wine takes the change.
open_window "$far_port"
log=$(drive click 1005)
grep -q "Time was successfully synchronized" <<<"$log" || fail "SET through 600 ms each way: $log"
echo "window test: SET through 600 ms each way: $(tr '\r\n' '  ' <<<"$log")"
close_window

# Against a service an hour off: Wine refuses the change.
open_window "$hour_off_port"
log=$(drive click 1005)
grep -q "Cannot synchronize the internal clock" <<<"$log" || fail "SET an hour off: $log"
echo "window test: SET an hour off: $(tr '\r\n' '  ' <<<"$log")"
close_window
echo "window test: passed; screenshot $build/window.png"
