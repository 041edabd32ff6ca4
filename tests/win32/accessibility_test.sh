#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The window and the setup panel by keyboard and to a screen reader, under Wine, as on
# Linux (tests/ui/clock_dialog_test.cpp, tests/ui/window_accessibility_test.cpp): Return
# and the keypad's Enter press the focused button, however it got the focus, and nothing
# in the log; the panel, the log and the list carry Linux's names. The names are read
# through IAccessible (oleacc) as far as Wine serves it: Wine names an edit by the label
# before it, as Windows does, but reads a list by its value, so for the list the hidden
# label Windows reads is checked beside it. GET and SET go to a closed port on 127.0.0.1,
# which fails at once. Run by test-windows.sh in its Wine session on its virtual display.
#   tests/win32/accessibility_test.sh WINDOWS-BUILD
set -euo pipefail
build=$(realpath "$1")
program=$build/tests/win32/horvane-loopback.exe
drive() { wine "$build/tests/win32/drive_window.exe" "$@" | tr -d '\r'; }
fail() {
  echo "accessibility test: $*" >&2
  exit 1
}
settings_key='HKCU\Software\Quenbrook\Horvane'

program_pid=
cleanup() { [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true; }
trap cleanup EXIT

closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
wine reg delete "$settings_key" /f >/dev/null 2>&1 || true
wine "$program" 127.0.0.1 "$closed_port" &
program_pid=$!
drive wait || fail "the window did not open"

# Names only: Wine gives most controls no role of their own.
names() { drive names "$@" | sed 's/^[^:]*: //'; }
read_main=$(names)
[ "$read_main" = "$(printf '%s\n' Horvane "Log (label: Log)" GET SET SETUP)" ] ||
  fail "the window reads: $read_main"
drive names | grep -qx "text: Log (label: Log)" || fail "the log is not a text named by its label"
drive open-setup || fail "SETUP did not open the panel"
read_panel=$(names panel)
[ "$read_panel" = "$(printf '%s\n' "Horvane Setup" OK "Direct Connection (label: Connection Type)" \
  "Connection Type" "Horvane logo" "Horvane v 1.0" "Sets the clock from the" \
  "internet time service." horvane.example.org)" ] || fail "the panel reads: $read_panel"
drive cancel-setup 0 || fail "the panel did not close on cancel"
echo "accessibility test: the window, the log, the panel and its list carry Linux's names"

# Control, how it gets the focus (tab: the dialog manager moves it; click: the mouse),
# and what Return and Enter do then. GET and SET are one kind of button to the dialog
# manager; each command takes about 2 s under Wine, so the mouse's case is tried on GET.
pressed="panel none, log grew, window open"
nothing="panel none, log same, window open"
while read -r id focus expected; do
  for key in return enter; do
    did=$(drive key "$id" "$key" "$focus")
    [ "$did" = "${!expected}" ] || fail "$key on $id ($focus): $did, not ${!expected}"
  done
done <<'CASES'
1000 tab nothing
1004 tab pressed
1005 tab pressed
1000 tab nothing
1004 click pressed
1000 click nothing
CASES
for key in return enter; do
  did=$(drive key 1006 "$key" tab)
  [ "$did" = "panel open, log same, window open" ] || fail "$key on SETUP: $did"
  drive cancel-setup 0 || fail "the panel did not close on cancel"
done
# In the panel, on OK: it closes, storing the choice.
drive open-setup || fail "SETUP did not open the panel"
did=$(drive key 1 return tab)
[ "$did" = "$nothing" ] || fail "Return on OK: $did"
wine reg query "$settings_key" /v ConnectionType >/dev/null 2>&1 || fail "Return on OK stored nothing"
echo "accessibility test: Return and Enter press the focused button, by tab or click, and nothing in the log"

drive close
wait "$program_pid" || fail "the program ended with $?"
program_pid=
echo "accessibility test: passed"
