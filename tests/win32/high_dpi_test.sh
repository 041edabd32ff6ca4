#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The setup panel at 96 and at 192 dots per inch under Wine: its about block's logo is 32
# and 64 pixels a side and shows res/logo_<pixels>.png on the panel's face colour. The
# scale is Wine's LogPixels value, which each program reads as it starts; it is put back
# as it was at the end. Wine tells no other process a window's own scale, so the logo's
# size is read from its control, which a bitmap static sizes to its bitmap, and its
# pixels from a screenshot. Run by test-windows.sh in its Wine session on its virtual
# display.
#   tests/win32/high_dpi_test.sh WINDOWS-BUILD
set -euo pipefail
build=$(realpath "$1")
res=$(dirname "$(realpath "$0")")/../../res
drive() { wine "$build/tests/win32/drive_window.exe" "$@" | tr -d '\r'; }
fail() {
  echo "high DPI test: $*" >&2
  exit 1
}

desktop='HKCU\Control Panel\Desktop'
scale_before=$(wine reg query "$desktop" /v LogPixels 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *LogPixels *REG_DWORD *//p') || true
work=$(mktemp -d)
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  if [ -n "$scale_before" ]; then
    wine reg add "$desktop" /v LogPixels /t REG_DWORD /d "$((scale_before))" /f >/dev/null
  else
    wine reg delete "$desktop" /v LogPixels /f >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

for case in "96 32" "192 64"; do
  read -r dpi side <<<"$case"
  wine reg add "$desktop" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
  wine "$build/horvane.exe" &
  program_pid=$!
  drive wait || fail "the window did not open at $dpi dpi"
  drive open-setup || fail "SETUP did not open the panel at $dpi dpi"
  read -r width height x y face <<<"$(drive logo)" || fail "no logo at $dpi dpi"
  [ "$width x $height" = "$side x $side" ] ||
    fail "at $dpi dpi the logo is $width x $height pixels, not $side x $side"

  import -window root "$work/screen.png"
  convert "$work/screen.png" -crop "${side}x$side+$x+$y" +repage "$work/shown.png"
  convert "$res/logo_$side.png" -background "rgb($face)" -flatten "$work/wanted.png"
  # Pixels that differ by more than rounding.
  differ=$(compare -metric AE -fuzz 2% "$work/shown.png" "$work/wanted.png" null: 2>&1) || true
  [ "$differ" = 0 ] || {
    cp "$work/screen.png" "$build/high_dpi_$dpi.png"
    fail "at $dpi dpi $differ of the logo's pixels are not logo_$side.png on rgb($face);" \
      "screenshot $build/high_dpi_$dpi.png"
  }

  drive cancel-setup 0 || fail "the panel did not close at $dpi dpi"
  drive close
  wait "$program_pid" || fail "the program ended with $? at $dpi dpi"
  program_pid=
  echo "high DPI test: at $dpi dpi the logo is logo_$side.png, $side x $side, on rgb($face)"
done
echo "high DPI test: passed"
