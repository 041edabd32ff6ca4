#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds horvane.exe for 64-bit Windows with mingw-w64 into build-windows/ (or the folder
# given), with the installer and the portable zip when NSIS and zip are present.
#   scripts/build-windows.sh [build-folder] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-windows}
shift || true
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" --parallel "${HORVANE_JOBS:-6}"
