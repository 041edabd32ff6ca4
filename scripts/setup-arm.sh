#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets a Debian machine up to cross-build the packages for an ARM architecture and to
# run what they hold under qemu's user-mode emulator: the foreign architecture, the
# cross toolchain, qemu, debian/control's build dependencies for that architecture
# and, given built packages, the libraries their Depends name, for that architecture
# beside this machine's own (multiarch). Idempotent: prints nothing and changes
# nothing when everything is present.
#   scripts/setup-arm.sh ARCH [DEB...]   (ARCH: arm64 or armhf)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: setup-arm.sh ARCH [DEB...]}
shift
case $arch in
  arm64) qemu=qemu-aarch64-static ;;
  armhf) qemu=qemu-arm-static ;;
  *) echo "setup-arm: no cross set-up for $arch" >&2; exit 1 ;;
esac

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Quiet on success, the whole output shown when it fails; one set-up at a time, as in
# scripts/setup-debian.sh.
apt() {
  $sudo env DEBIAN_FRONTEND=noninteractive flock /tmp/horvane-setup.lock bash -c "$1" _ "${@:2}" \
    >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
}

# A new architecture has no package lists until apt fetches them.
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  apt 'dpkg --add-architecture "$1" && apt-get update -qq' "$arch"
fi

missing=()
for p in "crossbuild-essential-$arch" qemu-user-static; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] ||
  apt 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' "${missing[@]}"
command -v "$qemu" >/dev/null || { echo "setup-arm: qemu-user-static has no $qemu" >&2; exit 1; }

# The build dependencies: debian/control's, resolved for the architecture (tools that
# run while building come from this machine's own).
if ! dpkg-checkbuilddeps -a"$arch" -Pnocheck >/dev/null 2>&1; then
  apt 'apt-get update -qq && apt-get build-dep -y -qq --no-install-recommends -a"$1" -Pnocheck ./' "$arch"
fi

# What the built programs load: their Depends, as the architecture's packages.
depends=""
for deb in "$@"; do
  depends+="${depends:+, }$(dpkg-deb -f "$deb" Depends)"
done
if [ -n "$depends" ] && ! dpkg-checkbuilddeps -a"$arch" -d "$depends" -c "" debian/control >/dev/null 2>&1; then
  apt 'apt-get update -qq && apt-get satisfy -y -qq --no-install-recommends -a"$1" "$2"' "$arch" "$depends"
fi
