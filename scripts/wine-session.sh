# SPDX-License-Identifier: MIT
# Sourced by the Windows tests and benchmark, in a shell without the capability to set the
# clock: starts a Wine session in the build folder's throw-away prefix (made once, then
# kept there) on a virtual X display of its own, and ends both when the shell exits.
#   . scripts/wine-session.sh BUILD-FOLDER
export WINEPREFIX=$PWD/$1/wineprefix WINEARCH=win64 WINEDEBUG=-all
# No downloads of Wine's .NET and HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Bit 25 of the effective set is CAP_SYS_TIME: never run Wine with it.
if ((($(awk '/^CapEff:/ {print "0x" $2}' /proc/self/status) >> 25) & 1)); then
  echo "wine-session: refusing to run with CAP_SYS_TIME" >&2
  exit 1
fi

# One display for the whole session: Wine's desktop process binds to the display of the
# first program.
wine_display_file=$(mktemp)
exec 3>"$wine_display_file"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
wine_xvfb=$!
trap 'wineserver -k 2>/dev/null || true; kill $wine_xvfb 2>/dev/null || true; rm -f "$wine_display_file"' EXIT
for _ in $(seq 100); do [ -s "$wine_display_file" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$wine_display_file")

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
wineserver -p
# Wine's own services start with the first program; started here, they do not hold a
# test runner's output open.
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null
