#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows installer under Wine, silently (/S): it installs for the current user
# without administrator rights, the installed program starts, and the uninstaller leaves
# nothing; the portable zip holds the same program and the licence. Run by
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

work=$(mktemp -d)
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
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

wine "$folder/horvane.exe" &
program_pid=$!
drive wait || fail "the installed program did not open its window"
wine reg add "$settings_key" /v ConnectionType /t REG_DWORD /d 1 /f >/dev/null
drive close
wait "$program_pid" || fail "the installed program ended with $?"
program_pid=
echo "installer test: the installed program starts"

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
