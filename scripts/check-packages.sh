#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from the checkout's files, once as the default build
# (the program asks localhost) and once for a site's own service, and judges them:
# the version agrees everywhere, the licence is the same in every place, lintian
# finds nothing but its one known information tag, the control fields, maintainer
# scripts and files say what README.Debian promises, the desktop entry, the
# metainfo and the manual pages pass their validators, and the unpacked programs
# run: the service's --help, and the window shown on a virtual X display. As root it
# then runs the autopkgtest tests of the installed packages in a throw-away root made
# from this machine, fetching nothing, and fails if this machine's packages or
# systemd units differ afterwards.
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

# One licence: LICENSE's text is debian/copyright's Expat text, and the metainfo
# says MIT.
body() { sed -n '/^Permission is hereby granted/,$p'; }
copyright_text=$(sed -n '/^License: Expat$/,/^$/p' debian/copyright | sed '1d; s/^ //; s/^\.$//')
[ "$(body <LICENSE)" = "$(body <<<"$copyright_text")" ] ||
  fail "LICENSE and debian/copyright's Expat licence differ"
grep -q '^Copyright (c) .* Quenbrook$' LICENSE || fail "LICENSE names no copyright holder"
grep -q '<project_license>MIT</project_license>' data/*.metainfo.xml.in ||
  fail "the metainfo does not give MIT as the project's licence"

# The files a clean clone has (and new ones not yet committed), without build trees.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work/src"
mkdir -p "$work/site/src"
cp -a "$work/src/." "$work/site/src/"

# The packages: release builds without the tests, which the caller has run already.
build() { # FOLDER [HOST SCHEME PIN]
  local folder=$1
  if ! (cd "$folder/src" && env ${2:+HORVANE_TIME_HOST=$2} ${3:+HORVANE_TIME_SCHEME=$3} \
    ${4:+"HORVANE_TIME_PIN=$4"} \
    DEB_BUILD_OPTIONS="nocheck parallel=$(($(nproc) < 6 ? $(nproc) : 6))" \
    dpkg-buildpackage -us -uc -b -Pnocheck) >"$folder/build.log" 2>&1; then
    tail -n 60 "$folder/build.log" >&2
    fail "dpkg-buildpackage failed (whole log: $folder/build.log)"
  fi
}
# The source package, for lintian, before a build leaves anything in the tree.
(cd "$work" && dpkg-source -b src) >"$work/source.log" 2>&1 ||
  { cat "$work/source.log" >&2; fail "dpkg-source cannot build the source package"; }
# The site's build asks its service over HTTPS with two pinned keys (a rollover), as
# README.Debian shows; the keys are made up, as no request is made.
site_host=time.example.org
pin_of() { printf '%s' "$1" | openssl dgst -sha256 -binary | base64; }
site_pin="sha256//$(pin_of 'old key');sha256//$(pin_of 'new key')"
site_version=$version+site.$site_host+https
site_says="asks the service on $site_host over HTTPS with a pinned key."
step "building the packages"
build "$work"
step "building the packages for a site's service, $site_host over HTTPS"
build "$work/site" "$site_host" https "$site_pin"
arch=$(dpkg --print-architecture)
debs=("$work/horvane_${version}_$arch.deb" "$work/horvane-timed_${version}_$arch.deb")
site_debs=("$work/site/horvane_${site_version}_$arch.deb" "$work/site/horvane-timed_${site_version}_$arch.deb")
for deb in "${debs[@]}" "${site_debs[@]}"; do [ -f "$deb" ] || fail "no $deb"; done

# Pedantic lintian on the source and both builds, experimental tags too; its one
# information tag is known and explained in docs/packaging.md: the service has no
# System V script.
step "lintian"
for changes in "$work/horvane_$version.dsc" "$work/horvane_${version}_$arch.changes" \
  "$work/site/horvane_${version}_$arch.changes"; do
  lintian --pedantic --display-info --display-experimental \
    --fail-on error,warning,info,pedantic,experimental --tag-display-limit 0 \
    --suppress-tags package-supports-alternative-init-but-no-init.d-script "$changes" ||
    fail "lintian finds fault with $(basename "$(dirname "$changes")")/$(basename "$changes")"
done

# What an administrator sees of each build.
step "control fields of the default and the site build"
field() { dpkg-deb -f "$1" "$2"; }
relations() { field "$1" "$2" | tr ',|' '\n\n' | sed 's/^ *//; s/ .*//'; }
[ "$(field "${debs[0]}" Version)" = "$version" ] || fail "the default build is not version $version"
relations "${debs[0]}" Recommends | grep -qx horvane-timed ||
  fail "the default build (localhost) does not recommend horvane-timed"
! relations "${debs[0]}" Suggests | grep -qx horvane-timed ||
  fail "the default build suggests horvane-timed as well as recommending it"
field "${debs[0]}" Description | grep -q "asks the service on localhost\." ||
  fail "the default build's description does not name localhost"
for deb in "${site_debs[@]}"; do
  [ "$(field "$deb" Version)" = "$site_version" ] || fail "$(basename "$deb") is not version $site_version"
done
dpkg --compare-versions "$site_version" gt "$version" ||
  fail "the site build's version $site_version does not sort above $version"
relations "${site_debs[0]}" Suggests | grep -qx horvane-timed ||
  fail "the site build does not suggest horvane-timed"
! relations "${site_debs[0]}" Recommends | grep -qx horvane-timed ||
  fail "the site build recommends horvane-timed, a service on another host"
field "${site_debs[0]}" Description | grep -qF "$site_says" ||
  fail "the site build's description does not say: $site_says"
field "${debs[1]}" Description | tr -s '\n ' ' ' | grep -q "port 80 of the loopback only, 127.0.0.1 and ::1" ||
  fail "horvane-timed's description does not say it listens on port 80 of the loopback only"
# dpkg-gencontrol leaves no substitution variable undefined.
for log in "$work/build.log" "$work/site/build.log"; do
  ! grep "substitution variable" "$log" >&2 || fail "dpkg-gencontrol warns in $log"
done

# Installing starts only the socket; an upgrade restarts a running service and keeps
# the socket listening; removing stops the socket, and with it the service.
step "maintainer scripts"
dpkg-deb -e "${debs[1]}" "$work/timed-control"
invoked=$(grep -ho 'deb-systemd-invoke [^>]*' "$work/timed-control/postinst" | sed 's/ *$//')
[ "$invoked" = "deb-systemd-invoke try-restart 'horvane-timed.service'
deb-systemd-invoke start 'horvane-timed.socket'" ] ||
  fail "horvane-timed's postinst runs: $invoked"
grep -B3 "deb-systemd-invoke try-restart" "$work/timed-control/postinst" | grep -q 'if \[ -n "\$2" \]' ||
  fail "horvane-timed's postinst restarts the service on a first installation"
invoked=$(grep -ho 'deb-systemd-invoke [^>]*' "$work/timed-control/prerm" | sed 's/ *$//')
[ "$invoked" = "deb-systemd-invoke stop 'horvane-timed.socket'" ] ||
  fail "horvane-timed's prerm runs: $invoked"
grep -q '"$1" = remove' "$work/timed-control/prerm" || fail "horvane-timed's prerm stops the socket on upgrade"
[ ! -e "$work/timed-control/preinst" ] || ! grep -q deb-systemd-invoke "$work/timed-control/preinst" ||
  fail "horvane-timed's preinst stops the service before an upgrade"
grep -qx /etc/default/horvane-timed "$work/timed-control/conffiles" ||
  fail "/etc/default/horvane-timed is not a conffile"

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
unit=$root/lib/systemd/system/horvane-timed.service
# The socket takes the loopback only (one socket, as the service serves one).
socket=$root/lib/systemd/system/horvane-timed.socket
[ "$(grep -E '^(ListenStream|BindToDevice)=' "$socket")" = "ListenStream=80
BindToDevice=lo" ] || fail "horvane-timed.socket does not listen on port 80 of the loopback only"
grep -qx "EnvironmentFile=-/etc/default/horvane-timed" "$unit" ||
  fail "the unit does not read /etc/default/horvane-timed"
grep -qx "ExecStart=/usr/sbin/horvane-timed \$HORVANE_TIMED_OPTS" "$unit" ||
  fail "the unit does not start /usr/sbin/horvane-timed with \$HORVANE_TIMED_OPTS"
help=$("$timed" --help) || fail "horvane-timed --help failed"
grep -q "^Usage: horvane-timed" <<<"$help" || fail "horvane-timed --help"
shown=$("$timed" --version) || fail "horvane-timed --version failed"
grep -qF "$version" <<<"$shown" || fail "horvane-timed --version says '$shown', not $version"
# Every option --help lists is in the defaults file, commented out at its default.
defaults=$root/etc/default/horvane-timed
grep -qx 'HORVANE_TIMED_OPTS=""' "$defaults" || fail "$defaults sets options"
options=$(grep -Eo '^  --[a-z-]+' <<<"$help" | sed 's/^ *//' | grep -vx -e --help -e --version)
[ -n "$options" ] || fail "no options in horvane-timed --help"
for option in $options; do
  # The option's text up to the next option; its default if that is one word.
  # (An option without a default, as a repeatable one, has none to find.)
  default=$(awk -v o="$option" '/^  --/ { on = ($1 == o) } on' <<<"$help" | tr '\n' ' ' |
    { grep -o '(default: [^;)]*' || true; } | head -n 1 | sed 's/^(default: //; / /d')
  grep -Eq "^#   $option ${default:-[A-Z]+(\[[^]]*\])?}( |\$)" "$defaults" ||
    fail "$defaults does not list $option at its default${default:+ ($default)}"
done
# The unit's hardening stays where it is.
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null |
  sed -n 's/.*Overall exposure level for horvane-timed.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level for the unit"
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' ||
  fail "the unit's exposure level is $exposure, above 1.5"
# README.Debian says what runs, the port, how to open the socket to every address or
# move it, timedated's condition, how to build for a site and keep that build; both
# packages carry it (compressed once it is past 4 KiB, as policy has it).
for package in horvane horvane-timed; do
  readme=$(find "$root/usr/share/doc/$package" -name 'README.Debian*')
  [ -n "$readme" ] || fail "$package has no README.Debian"
done
for said in "horvane-timed.socket" "port 80" "127.0.0.1 and ::1" "systemctl edit horvane-timed.socket" \
  "  [Socket]" "  BindToDevice=" "  ListenStream=" "  ListenStream=192.0.2.10:8080" \
  "/etc/default/horvane-timed" "timedatectl set-ntp false" \
  "HORVANE_TIME_HOST=time.example.org dpkg-buildpackage" "apt-mark hold horvane horvane-timed"; do
  zgrep -qF -- "$said" "$readme" || fail "README.Debian does not say '$said'"
done
grep -rqaF "$site_host" "$work/site/src/debian/horvane/usr/bin" "$work/site/src/debian/horvane/usr/lib" ||
  fail "the site build's program does not ask $site_host"
grep -rqaF "$site_pin" "$work/site/src/debian/horvane/usr/bin" "$work/site/src/debian/horvane/usr/lib" ||
  fail "the site build's program does not carry its two pinned keys"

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

# The installed packages' own tests, in a throw-away root made from this machine: an
# overlay of / whose changes stay in memory, in mount and PID namespaces of its own.
# It has no package source, so nothing is fetched (autopkgtest's own apt-get update
# sees only its folder of the built packages), and an empty /run, so no systemd is
# asked to start what the packages enable; everything started in it ends with it.
# Only the results come out, through the bound work folder.
throwaway_root() { # WORK VERSION SITE-VERSION SITE-HOST ARCH
  local work=$1 version=$2 site_version=$3 site_host=$4 arch=$5
  local base=$work/throwaway
  mkdir -p "$base"
  mount --make-rprivate /
  mount -t tmpfs -o mode=755 throwaway "$base"
  mkdir "$base/upper" "$base/work" "$base/root"
  mount -t overlay throwaway -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
  local root=$base/root
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=755 tmpfs "$root/run"
  mkdir -m 1777 "$root/run/lock"
  mkdir -p "$root$work"
  mount --bind "$work" "$root$work"
  rm -rf "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive bash -euo pipefail -c '
    fail() { echo "check-packages: $*" >&2; exit 1; }
    work=$1 version=$2 site_version=$3 site_host=$4 arch=$5
    debs=("$work/horvane_${version}_$arch.deb" "$work/horvane-timed_${version}_$arch.deb")
    site_debs=("$work/site/horvane_${site_version}_$arch.deb" "$work/site/horvane-timed_${site_version}_$arch.deb")
    status=0
    autopkgtest --no-built-binaries -o "$work/autopkgtest" "${debs[@]}" "$work/src" -- null \
      >"$work/autopkgtest.log" 2>&1 || status=$?
    cat "$work/autopkgtest/summary" 2>/dev/null || true
    # 0: all passed; 2: some were skipped (their reason is in the log above).
    if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
      tail -n 60 "$work/autopkgtest.log" >&2
      fail "autopkgtest failed with status $status (whole log: $work/autopkgtest.log)"
    fi
    grep -h "SKIP" "$work/autopkgtest.log" || true
    # The site build replaces the default build the tests left installed, and the
    # upgrade keeps the options an administrator set.
    chosen="HORVANE_TIMED_OPTS=\"--idle-timeout 30\""
    echo "$chosen" >>/etc/default/horvane-timed
    apt-get install -y -qq "${site_debs[@]}" >"$work/site-install.log" 2>&1 ||
      { cat "$work/site-install.log" >&2; fail "the site build does not install over the default build"; }
    dpkg -s horvane >"$work/site-status"
    grep -qx "Version: $site_version" "$work/site-status" ||
      fail "the site build did not replace the default build: $(grep ^Version "$work/site-status")"
    grep -q "asks the service on $site_host over HTTPS" "$work/site-status" ||
      fail "dpkg -s horvane does not name $site_host"
    [ "$(tail -n 1 /etc/default/horvane-timed)" = "$chosen" ] ||
      fail "the upgrade did not keep the options set in /etc/default/horvane-timed"
  ' throwaway "$work" "$version" "$site_version" "$site_host" "$arch"
}

# What of this machine the tests must leave as it was: its packages, and its
# systemd units, enabled or not.
host_state() {
  dpkg-query -W -f '${db:Status-Abbrev} ${binary:Package} ${Version}\n' | sort
  find /etc/systemd/system -printf '%p %y %l\n' 2>/dev/null | sort
  if [ -d /run/systemd/system ]; then
    systemctl list-unit-files --no-legend --no-pager | sort
  fi
}

# As root only: a throw-away root needs namespaces and mounts. One install at a
# time, as in set-up, so that the host's packages hold still meanwhile.
if [ "$(id -u)" -ne 0 ]; then
  step "autopkgtest skipped: a throw-away root needs root"
else
  step "autopkgtest of the installed packages, in a throw-away root"
  (
    exec 9>/tmp/horvane-setup.lock
    flock 9
    host_state >"$work/host-before"
    status=0
    unshare --mount --pid --fork --kill-child \
      bash -c "set -euo pipefail; $(declare -f throwaway_root); throwaway_root \"\$@\"" \
      throwaway "$work" "$version" "$site_version" "$site_host" "$arch" || status=$?
    host_state >"$work/host-after"
    diff "$work/host-before" "$work/host-after" >"$work/host-changes" ||
      { cat "$work/host-changes" >&2; fail "the tests changed this machine's packages or units (above)"; }
    [ "$status" -eq 0 ] || exit "$status"
  )
fi
step "both packages pass"
