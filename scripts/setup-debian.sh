#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, running and testing Horvane need.
# Idempotent: prints nothing and changes nothing when everything is present.
set -euo pipefail

packages=(
  # Building: compiler, build system, formatter.
  build-essential cmake ninja-build pkg-config clang-format
  # The window (Qt 6 Widgets needs the GL headers to configure).
  qt6-base-dev libgl-dev
  # The fetch, and libproxy's plug-ins for the desktop's proxy settings and PAC files.
  libcurl4-openssl-dev libproxy-dev libproxy1-plugin-gsettings libproxy1-plugin-kconfig libproxy1-plugin-webkit
  # The clock through systemd-timedated on D-Bus; the service's socket activation.
  libsystemd-dev
  # The time page service.
  libmicrohttpd-dev
  # Tests: GoogleTest, and a private bus with a mock timedated.
  googletest libgtest-dev libgmock-dev
  dbus python3 python3-dbus python3-dbusmock
  # The desktop's proxy settings in the fetch tests: GNOME's schemas read through dconf,
  # written with dconf's own tool on a private session bus.
  dconf-cli dconf-gsettings-backend gsettings-desktop-schemas
  # capsh drops the capability to set the clock in CI; zone data and a font for the
  # headless window tests and the screenshot.
  libcap2-bin tzdata fonts-dejavu-core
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
  weston sway qt6-wayland libwayland-dev libwayland-bin wayland-protocols x11-utils
  # The installed packages' tests (debian/tests): autopkgtest runs them; xdotool finds
  # the packaged window, clicks GET and copies the log, xclip reads the copy; ip brings
  # up the test's own loopback.
  autopkgtest xdotool xclip iproute2
  # Windows: the mingw-w64 cross compiler (posix threads) and windres for the resources,
  # Wine to run the tests, NSIS for the installer, zip for the portable archive,
  # ImageMagick for the window's screenshot under Xvfb.
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine nsis zip imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Quiet on success; the whole apt output is shown only when it fails. One install at a
# time: several builds on one machine may set up at once.
if ! $sudo env DEBIAN_FRONTEND=noninteractive flock /tmp/horvane-setup.lock bash -c \
  'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' _ "${missing[@]}" \
  >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
