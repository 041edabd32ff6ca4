#!/usr/bin/env bash
# Builds the Debian packages from the checkout's files and judges them: the version
# agrees everywhere, lintian finds no error, the desktop entry, the metainfo and the
# manual pages pass their validators, and the unpacked programs run: the service's
# --help, and the window shown on a virtual X display.
#   scripts/check-packages.sh [WORK-FOLDER]   (default build-packages; emptied first)
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(realpath -m "${1:-build-packages}")
rm -rf "$work"
mkdir -p "$work/src" "$work/root"
fail() { echo "check-packages: $*" >&2; exit 1; }
step() { echo "check-packages: $*"; }

# One release: the CMake project's version and date, which debian/changelog and the
# about block repeat.
version=$(sed -n 's/^project(Horvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
changelog=$(dpkg-parsechangelog -S Version)
[ "$changelog" = "$version" ] || fail "debian/changelog is at $changelog, CMakeLists.txt at $version"
released=$(sed -n 's/^set(HORVANE_RELEASE_DATE "\(.*\)")/\1/p' CMakeLists.txt)
changed=$(date -u -d "$(dpkg-parsechangelog -S Date)" +%F)
[ "$changed" = "$released" ] ||
  fail "debian/changelog's entry is of $changed, the metainfo's release of $released"
grep -q "\"Horvane v $version\"" res/setup_dialog.json ||
  fail "the about block's product line does not say \"Horvane v $version\""

# The files a clean clone has (and new ones not yet committed), without build trees.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work/src"

# The packages: a release build without the tests, which the caller has run already.
step "building the packages"
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" \
  dpkg-buildpackage -us -uc -b -Pnocheck) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  fail "dpkg-buildpackage failed (whole log: $work/build.log)"
fi
arch=$(dpkg --print-architecture)
debs=("$work/horvane_${version}_$arch.deb" "$work/horvane-timed_${version}_$arch.deb")
for deb in "${debs[@]}"; do [ -f "$deb" ] || fail "no $deb"; done

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$work/horvane_${version}_$arch.changes" ||
  fail "lintian found errors"

for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$work/root"; done
root=$work/root

step "desktop entry, metainfo, manual pages"
desktop-file-validate "$root"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml >"$work/appstream.log" ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli rejects the metainfo"; }
for page in "$root"/usr/share/man/man*/*; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

step "the unpacked service"
timed=$root/usr/sbin/horvane-timed
grep -qx "ExecStart=/usr/sbin/horvane-timed" "$root/lib/systemd/system/horvane-timed.service" ||
  fail "the unit does not start /usr/sbin/horvane-timed"
"$timed" --help | grep -q "^Usage: horvane-timed" || fail "horvane-timed --help"
shown=$("$timed" --version) || fail "horvane-timed --version failed"
grep -qF "$version" <<<"$shown" || fail "horvane-timed --version says '$shown', not $version"

step "the unpacked program's window, on a virtual X display"
# The program has no switch for this: its window is looked for where any window
# shows, on the display, by the program's process id.
home=$work/home
mkdir -p "$home/config" "$home/runtime"
chmod 700 "$home/runtime"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
# Xvfb picks a free display and writes its number once it takes connections.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.err" >&2; fail "Xvfb did not start"; }
display=:$(head -n 1 "$work/display")
DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home/runtime" "$root/usr/bin/horvane" 2>"$work/horvane.err" &
pid=$!
pids+=("$pid")
# The window shows or the program ends; a minute is far beyond either.
window=""
for _ in $(seq 600); do
  window=$(DISPLAY=$display xdotool search --onlyvisible --pid "$pid" 2>/dev/null) && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$window" ] ||
  { cat "$work/horvane.err" >&2; fail "the unpacked horvane showed no window"; }
kill "${pids[@]}"
wait "${pids[@]}" 2>/dev/null || true
trap - EXIT
step "both packages pass"
