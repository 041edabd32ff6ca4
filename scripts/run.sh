#!/usr/bin/env bash
# Sets up a Debian machine, builds Horvane and opens its window.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh

build=${HORVANE_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target horvane
exec "$build/horvane" "$@"
