#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows installer under Wine, silently (/S): it installs for the current user
# without administrator rights, with our icon and a full entry among the installed
# programs; the installed program starts; an install over a running copy closes it and
# replaces the program, or fails saying why when the copy does not end; the uninstaller
# leaves nothing; the portable zip holds the same program and the licence. Run by
# test-windows.sh in its Wine session on its virtual display.
#   tests/win32/installer_test.sh WINDOWS-BUILD VERSION
set -euo pipefail
build=$(realpath "$1")
version=$2
setup=$build/horvane-$version-setup.exe
portable=$build/horvane-$version-windows-x64.zip
drive() { wine "$build/tests/win32/drive_window.exe" "$@" | tr -d '\r'; }
fail() {
  echo "installer test: $*" >&2
  exit 1
}
unix_path() { winepath -u "$(wine cmd.exe /c echo "$1" | tr -d '\r')" 2>/dev/null; }
registry_has() { wine reg query "$1" >/dev/null 2>&1; }
# The data of value $2 under key $1, as reg prints it.
registry_value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z]* *//p"; }
same_icon() { python3 "$(dirname "$0")/exe_icon.py" "$@"; }

work=$(mktemp -d)
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill -CONT "$program_pid" 2>/dev/null && kill "$program_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

folder=$(unix_path '%LOCALAPPDATA%\Programs\Horvane')
menu_entry="$(unix_path '%APPDATA%')/Microsoft/Windows/Start Menu/Programs/Horvane.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Horvane'
settings_key='HKCU\Software\Quenbrook\Horvane'

wine "$setup" /S || fail "the installer failed"
for file in horvane.exe LICENSE.txt uninstall.exe; do
  [ -f "$folder/$file" ] || fail "$file is not in $folder"
done
cmp -s "$folder/horvane.exe" "$build/horvane.exe" || fail "the installed program is not the built one"
[ -f "$menu_entry" ] || fail "no Start menu entry"
registry_has "$uninstall_key" || fail "no entry among the installed programs"
echo "installer test: installed into $folder with its Start menu entry"

[ "$(registry_value "$uninstall_key" URLInfoAbout)" = https://horvane.example.org/ ] &&
  [ "$(registry_value "$uninstall_key" HelpLink)" = https://horvane.example.org/ ] ||
  fail "the entry's links: $(wine reg query "$uninstall_key" | tr -d '\r')"
# The folder's size in KB, as the list of installed programs shows it.
size_kb=$(($(registry_value "$uninstall_key" EstimatedSize)))
folder_kb=$(($(cat "$folder"/* | wc -c) / 1024))
((size_kb >= folder_kb - 1 && size_kb <= folder_kb + 1)) ||
  fail "the entry's size is $size_kb KB, the folder holds $folder_kb KB"
same_icon "$setup" "$build/horvane.exe" || fail "the installer does not show the program's icon"
same_icon "$folder/uninstall.exe" "$build/horvane.exe" ||
  fail "the uninstaller does not show the program's icon"
echo "installer test: the entry has its links and size ($size_kb KB); setup and uninstaller show our icon"

wine "$folder/horvane.exe" &
program_pid=$!
drive wait || fail "the installed program did not open its window"
wine reg add "$settings_key" /v ConnectionType /t REG_DWORD /d 1 /f >/dev/null
drive close
wait "$program_pid" || fail "the installed program ended with $?"
program_pid=
echo "installer test: the installed program starts"

# An install over a running copy. The installed program is first made to differ from the
# one in the installer (a byte more at its end, which Windows ignores), so that a
# replaced program shows.
older_copy() {
  cat "$build/horvane.exe" - <<<"older" >"$folder/horvane.exe"
  wine "$folder/horvane.exe" &
  program_pid=$!
  drive wait || fail "the installed program did not open its window"
}
# Its setup panel open, which closes first.
older_copy
drive open-setup || fail "SETUP did not open the panel"
wine "$setup" /S || fail "the install over a running copy ended with $?"
cmp -s "$folder/horvane.exe" "$build/horvane.exe" || fail "the install over a running copy kept the old program"
wait "$program_pid" || fail "the running copy ended with $? when asked to close"
program_pid=
echo "installer test: an install over a running copy (its setup panel open) closed it and replaced the program"

# A copy that does not answer (its process stopped) cannot be closed: the install fails
# and says why, and the entry among the installed programs stays as it was.
older_copy
kill -STOP "$program_pid"
wine reg add "$uninstall_key" /v DisplayVersion /d older /f >/dev/null
status=0
wine "$setup" /S 2>"$work/setup.err" || status=$?
kill -CONT "$program_pid"
said=$(tr -d '\r' <"$work/setup.err")
rm "$work/setup.err"
((status != 0)) || fail "the install over a copy that did not close reported success"
grep -q "horvane.exe cannot be replaced: Horvane is still running" <<<"$said" ||
  fail "the failed install did not say why: $said"
[ "$(registry_value "$uninstall_key" DisplayVersion)" = older ] ||
  fail "the failed install changed the entry among the installed programs"
# Resumed, the copy may still take the close it was asked for; else it is closed here.
for _ in $(seq 50); do
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done
! kill -0 "$program_pid" 2>/dev/null || drive close
wait "$program_pid" || fail "the stopped copy ended with $?"
program_pid=
echo "installer test: over a copy that did not close, the install failed ($status): $said"

# The uninstaller runs from a copy of itself and returns at once: wait for its work.
wine "$folder/uninstall.exe" /S || fail "the uninstaller failed"
for _ in $(seq 200); do
  [ ! -e "$folder" ] && ! registry_has "$uninstall_key" && break
  sleep 0.1
done
[ ! -e "$folder" ] || fail "left behind: $(ls -A "$folder")"
[ ! -e "$menu_entry" ] || fail "the Start menu entry is left behind"
! registry_has "$uninstall_key" || fail "the entry among the installed programs is left behind"
! registry_has "$settings_key" || fail "the setting is left behind"
echo "installer test: the uninstaller left nothing"

unzip -q "$portable" -d "$work"
[ "$(cd "$work" && find . -type f | sort | tr '\n' ' ')" = "./Horvane/LICENSE.txt ./Horvane/horvane.exe " ] ||
  fail "the portable zip holds: $(cd "$work" && find . -type f)"
cmp -s "$work/Horvane/horvane.exe" "$build/horvane.exe" || fail "the zip's program is not the built one"
echo "installer test: passed; the portable zip holds the program and the licence"
