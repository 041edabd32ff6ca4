#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and running Horvane need (run.sh), and
# with --tests those the test command needs as well (test.sh).
# Idempotent: prints nothing and changes nothing when everything is present.
set -euo pipefail

# Building and running.
packages=(
  # Building: compiler and build system.
  build-essential cmake ninja-build pkg-config
  # The window (Qt 6 Widgets needs the GL headers to configure), its Wayland plug-in, and a
  # font for a machine that has none.
  qt6-base-dev libgl-dev qt6-wayland fonts-dejavu-core
  # The fetch, and libproxy's plug-ins for the desktop's proxy settings; OpenSSL's
  # headers for HTTPS's trust (curl's TLS is OpenSSL's).
  libcurl4-openssl-dev libproxy-dev libproxy1-plugin-gsettings libproxy1-plugin-kconfig
  libssl-dev
  # The clock through systemd-timedated on D-Bus; the service's socket activation.
  libsystemd-dev
  # The time page service; setcap and getcap (libcap2-bin) let run.sh grant it port 80,
  # ss (iproute2) names what holds the port; zone data for the local time.
  libcap2-bin iproute2 tzdata
  # The service's HTTPS, and the check of its certificate and key.
  libgnutls28-dev
)

# The test command's, besides.
test_packages=(
  # The formatter; libproxy's plug-in for PAC files.
  clang-format libproxy1-plugin-webkit
  # Tests: GoogleTest, and a private bus with a mock timedated.
  googletest libgtest-dev libgmock-dev
  dbus python3 python3-dbus python3-dbusmock
  # The desktop's proxy settings in the fetch tests: GNOME's schemas read through dconf,
  # written with dconf's own tool on a private session bus.
  dconf-cli dconf-gsettings-backend gsettings-desktop-schemas
  # capsh (libcap2-bin, above) drops the capability to set the clock in CI.
  # Packages: dpkg-buildpackage (dpkg-dev) with debhelper's dh, lintian to judge them,
  # desktop-file-validate (desktop-file-utils) and appstreamcli (appstream) for the
  # desktop entry and metainfo, man with groff to check the manual pages render.
  dpkg-dev debhelper lintian desktop-file-utils appstream man-db groff-base
  # clang with libFuzzer's runtime: the fuzz targets' bounded run in the test command;
  # clang-tidy for the checks .clang-tidy names.
  clang-14 libclang-rt-14-dev clang-tidy-14
  # The virtual X display of the start-up benchmark, of the packaged window's check, of
  # the installed-package test and of the window-system tests.
  xvfb
  # The window-system tests: weston and sway as nested Wayland compositors (sway for
  # xdg-activation and its window tree through swaymsg), Qt's Wayland plug-in for the
  # program under them, wayland-client's headers, wayland-scanner (libwayland-bin) and
  # the xdg-activation protocol (wayland-protocols) for the test client that asks for
  # an activation token, xprop (x11-utils) for the window's WM_CLASS under X11.
  weston sway libwayland-dev libwayland-bin wayland-protocols x11-utils
  # The installed packages' tests (debian/tests): autopkgtest runs them; xdotool finds
  # the packaged window, clicks GET and copies the log, xclip reads the copy; ip brings
  # up the test's own loopback (iproute2, above).
  autopkgtest xdotool xclip
  # unzip opens the portable archive in the Windows installer's test.
  unzip
  # HTTPS: openssl makes the tests' own CA and certificates; squid is the HTTP proxy
  # the tests reach a TLS service through by CONNECT. HAProxy is the balancer the
  # service's scale-out recipe is tried behind.
  openssl squid haproxy
  # Windows: the mingw-w64 cross compiler (posix threads) and windres for the resources,
  # Wine to run the tests, NSIS for the installer, zip for the portable archive,
  # ImageMagick for the window's screenshot under Xvfb.
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine nsis zip imagemagick
)

case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

tell_missing() {
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them as root: apt-get install --no-install-recommends ${missing[*]}" >&2
}

# Not root: through sudo, at once when it asks no password, else after its prompt on a
# terminal. Without either, say what is missing rather than fail half-way.
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
    sudo="sudo"
  else
    tell_missing
    exit 1
  fi
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Quiet on success; the whole apt output is shown only when it fails. One install at a
# time: several builds on one machine may set up at once. The servers the tests run
# their own way (squid, say) are not started as the machine's services on the way: a
# policy-rc.d of our own refuses every start for the length of the install, unless the
# machine has one already.
if ! $sudo env DEBIAN_FRONTEND=noninteractive flock /tmp/horvane-setup.lock bash -c '
  guard=/usr/sbin/policy-rc.d
  if [ ! -e "$guard" ]; then
    printf "#!/bin/sh\nexit 101\n" >"$guard" && chmod 755 "$guard" && trap "rm -f $guard" EXIT
  fi
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' _ "${missing[@]}" \
  >"$log" 2>&1; then
  cat "$log" >&2
  [ -n "$sudo" ] && tell_missing
  exit 1
fi
