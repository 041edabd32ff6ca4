#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a Debian machine, builds Horvane and opens its window, with our own time
# service when the program asks this machine and nothing serves it here
# (scripts/open-window.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh

build=${HORVANE_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target horvane horvane-timed
exec ./scripts/open-window.sh "$build" "$@"
