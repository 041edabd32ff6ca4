#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the Debian packages for an ARM architecture from the checkout's files,
# as dpkg-buildpackage does from a clean clone, and runs the built programs under
# qemu's user-mode emulator, called directly so that nothing rests on binfmt_misc:
# the service answers at the half second, the program's GET shows its stamp and its
# SET asks a mock timedated on a private bus, in a window on a phone's screen of
# 360 x 720. All of it in a network namespace of its own, where the default build's
# localhost:80 is the emulated service's; nothing may set this machine's clock.
#   scripts/test-arm.sh [ARCH [WORK-FOLDER]]   (ARCH arm64 or armhf, default arm64;
#                                              folder default build-ARCH, emptied first)
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "test-arm: $*" >&2; exit 1; }
step() { echo "test-arm ($arch): $*"; }
emulator() { case $1 in arm64) echo qemu-aarch64-static ;; armhf) echo qemu-arm-static ;; esac; }

if [ "${1:-}" != --own-network ]; then
  arch=${1:-arm64}
  work=$(realpath -m "${2:-build-$arch}")
  ./scripts/setup-arm.sh "$arch"
  rm -rf "$work"
  mkdir -p "$work/src"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work/src"

  step "cross-building the packages"
  started=$(date +%s)
  if ! (cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(($(nproc) < 6 ? $(nproc) : 6))" \
    dpkg-buildpackage -us -uc -b -a"$arch" -Pnocheck) >"$work/build.log" 2>&1; then
    tail -n 60 "$work/build.log" >&2
    fail "dpkg-buildpackage -a$arch failed (whole log: $work/build.log)"
  fi
  step "cross-built in $(($(date +%s) - started)) s"
  version=$(dpkg-parsechangelog -S Version)
  debs=("$work/horvane_${version}_$arch.deb" "$work/horvane-timed_${version}_$arch.deb")
  for deb in "${debs[@]}"; do [ -f "$deb" ] || fail "no $deb"; done
  ./scripts/setup-arm.sh "$arch" "${debs[@]}"
  if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
    step "the smoke set skipped: it needs root and a network namespace of its own"
    exit 0
  fi
  step "the smoke set under $(emulator "$arch")"
  exec unshare --net "$0" --own-network "$arch" "$work" "${debs[@]}"
fi

# In the network namespace of its own.
arch=$2
work=$3
qemu=("$(emulator "$arch")" -L /)
ip link set lo up
# The programs unpacked where nobody may read them, whatever the checkout's folders
# allow; their logs and the window's screenshot are kept in the work folder.
run=$(mktemp -d /tmp/horvane-arm.XXXXXX)
chmod 755 "$run"
pids=()
finish() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait
  mkdir -p "$work/run"
  cp "$run"/*.log "$run"/*.png "$work/run/" 2>/dev/null || true
  rm -rf "$run"
}
trap finish EXIT
root=$run/root
for deb in "${@:4}"; do dpkg-deb -x "$deb" "$root"; done
# Built for the architecture asked, not this machine's.
case $arch in arm64) machine=AArch64 ;; armhf) machine=ARM ;; esac
for program in usr/bin/horvane usr/sbin/horvane-timed; do
  readelf -h "$root/$program" | grep -Eq "Machine: +$machine\$" ||
    fail "$program is not built for $arch: $(readelf -h "$root/$program" | grep Machine:)"
done
mkdir -p "$run/config" "$run/runtime"
chmod 700 "$run/runtime"
# Waits up to a bound for a condition to hold.
within() { # SECONDS COMMAND...
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The service on port 80 of every address, as the packaged socket listens; as root it
# binds, then gives up root.
"${qemu[@]}" "$root/usr/sbin/horvane-timed" >"$run/timed.log" 2>&1 &
pids+=($!)
within 30 grep -q "serving http" "$run/timed.log" || { cat "$run/timed.log" >&2; fail "the service did not start"; }

step "the service answers at the half second"
# Every answer arrives after the half second of the second its stamp names, and
# shortly after; emulation slows the service, the best answer shows where it aims.
/usr/bin/python3 - <<'EOF' || fail "the emulated service does not answer at the half second"
import http.client, re, time
late = []
for _ in range(5):
    connection = http.client.HTTPConnection("127.0.0.1", 80, timeout=10)
    connection.request("GET", "/cgi-bin/timer.pl")
    page = connection.getresponse().read().decode("ascii")
    arrival = time.time()
    connection.close()
    h, m, s = map(int, re.search(r"<p>(\d\d):(\d\d):(\d\d) UTC</p>", page).groups())
    past = (arrival - (h * 3600 + m * 60 + s)) % 86400
    print(f"  stamp {h:02}:{m:02}:{s:02} UTC, arrived {past:.3f} s into its second")
    late.append(past - 0.5)
assert all(0 <= d < 0.4 for d in late), "an answer outside [.500, .900) of its second"
assert min(late) < 0.05, "no answer within 50 ms of the half second"
EOF

# A private system bus with the mock timedated, as the tests run it.
cat >"$run/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$run/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$run/bus.conf" --nofork --print-address=3 3>"$run/bus.address" 2>"$run/bus.log" &
pids+=($!)
within 10 test -s "$run/bus.address" || { cat "$run/bus.log" >&2; fail "the private bus did not start"; }
export DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$run/bus.address")
/usr/bin/python3 -m dbusmock --system -t tests/fixtures/timedated_mock.py \
  -p '{"NTP": false, "Authorization": "allow"}' >"$run/mock.log" 2>&1 &
pids+=($!)
mock() { # METHOD ARGS...: the mock's answer, the reply's values alone
  dbus-send --bus="$DBUS_SYSTEM_BUS_ADDRESS" --reply-timeout=5000 --print-reply=literal --dest=org.freedesktop.timedate1 \
    /org/freedesktop/timedate1 "$@" 2>/dev/null
}
mock_state() { mock org.freedesktop.DBus.Properties.Get string:com.quenbrook.Horvane.TimedatedMock "string:$1" | awk '{ print $NF }'; }
within 30 mock_state SetTimeCalls >/dev/null || { cat "$run/mock.log" >&2; fail "the mock timedated did not start"; }

# A phone's screen.
Xvfb -displayfd 3 -screen 0 360x720x24 -nolisten tcp 3>"$run/display" 2>"$run/xvfb.log" &
pids+=($!)
within 10 test -s "$run/display" || { cat "$run/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=:$(head -n 1 "$run/display")

# The program runs as nobody without the capability to set the clock: SET goes to
# the mock on the private bus, and a click gone astray cannot move this machine's clock.
chown nobody "$run/config" "$run/runtime"
QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$run/config" XDG_RUNTIME_DIR="$run/runtime" \
  setpriv --reuid=nobody --regid=nogroup --clear-groups --bounding-set=-sys_time \
  "${qemu[@]}" "$root/usr/bin/horvane" >"$run/horvane.log" 2>&1 &
horvane=$!
pids+=("$horvane")

step "the window on a 360 x 720 screen"
window=$(timeout 120 xdotool search --sync --name '^Horvane$' | head -n 1) ||
  { cat "$run/horvane.log" >&2; fail "the program's window did not open"; }
capabilities=$(sed -n 's/^CapBnd:\t//p' "/proc/$horvane/status")
[ $((0x$capabilities >> 25 & 1)) -eq 0 ] || fail "the program may set the clock (CapBnd $capabilities)"
# On a phone's screen the window takes the whole of it.
within 30 bash -c '[ "$(xdotool getwindowgeometry --shell "$1" | grep -E "^(X|Y|WIDTH|HEIGHT)=" | xargs)" = "X=0 Y=0 WIDTH=360 HEIGHT=720" ]' _ "$window" ||
  fail "the window is not maximised on the phone's screen: $(xdotool getwindowgeometry "$window")"
eval "$(xdotool getwindowgeometry --shell "$window")"
# The log fills the window within 5-pixel margins: its frame is the darkest line of
# the window's middle row, at 5 and at WIDTH - 6.
sleep 1
import -window root "$run/window.png"
row=$(convert "$run/window.png" -crop "${WIDTH}x1+0+$((HEIGHT / 2))" -colorspace gray txt:- |
  awk -F'[,:() ]+' 'NR > 1 && $3 < 100 { print $1 }' | xargs)
[ "$row" = "5 $((WIDTH - 6))" ] ||
  fail "the log's frame on the window's middle row lies at x = ${row:-nowhere}, not 5 and $((WIDTH - 6)) (screenshot: $work/run/window.png)"

# What the log shows: the text a user selects and copies.
log_text() {
  xdotool mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT / 2)) click 1 \
    key --window "$window" ctrl+a ctrl+c
  timeout 5 xclip -o -selection clipboard 2>/dev/null || true
}
# Clicks a button at the top right, 50 x 20 pixels 5 from the edges and from each
# other, and waits until the log holds a line.
command_shows() { # X-FROM-RIGHT PATTERN SECONDS
  xdotool mousemove --window "$window" $((WIDTH - $1)) 15 click 1
  local shown=""
  for _ in $(seq $(($3 * 2))); do
    sleep 0.5
    shown=$(log_text)
    grep -Eq "$2" <<<"$shown" && break
  done
  printf '%s\n' "$shown" | sed 's/^/  | /'
  grep -Eq "$2" <<<"$shown"
}

step "GET shows the service's stamp"
command_shows 85 '^[0-9]{2}:[0-9]{2}:[0-9]{2} UTC$' 90 ||
  { cat "$run/horvane.log" >&2; fail "GET showed no stamp"; }
[ "$(mock_state SetTimeCalls)" = 0 ] || fail "GET asked timedated to set the clock"

step "SET asks the mock timedated for the service's time"
command_shows 30 '^Time was successfully synchronized' 90 ||
  { cat "$run/horvane.log" "$run/mock.log" >&2; fail "SET did not synchronise"; }
calls=$(mock_state SetTimeCalls)
relative=$(mock_state LastRelative)
shift_usec=$(mock_state LastUsecUtc)
echo "  timedated was asked $calls time(s), relative $relative, for $shift_usec us"
[ "$calls" = 1 ] || fail "SET asked timedated $calls times, not once"
# The service reads this machine's clock, so the change SET asks is next to none.
[ "$relative" = true ] && [ "${shift_usec#-}" -lt 500000 ] ||
  fail "SET asked for a change of $shift_usec us (relative: $relative), not the service's time"
step "passed"
