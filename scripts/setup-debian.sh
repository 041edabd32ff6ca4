#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Horvane need.
# Idempotent: prints nothing and changes nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  qt6-base-dev libgl-dev
  libcurl4-openssl-dev libproxy-dev libproxy1-plugin-gsettings libproxy1-plugin-kconfig libproxy1-plugin-webkit
  libsystemd-dev
  libmicrohttpd-dev
  googletest libgtest-dev libgmock-dev
  dbus python3 python3-dbus python3-dbusmock
  libcap2-bin xvfb xauth tzdata fonts-dejavu-core
  wrk
  # clang with libFuzzer's runtime: the fuzz targets' bounded run in the test command.
  clang-14 libclang-rt-14-dev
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
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Quiet on success; the whole apt output is shown only when it fails. One install at a
# time: several builds on one machine may set up at once.
if ! $sudo flock /tmp/horvane-setup.lock bash -c \
  'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' _ "${missing[@]}" \
  >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
