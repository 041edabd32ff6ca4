#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a Debian machine, checks that the sources keep to .clang-format and carry
# their licence line, builds Horvane with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test headless, then builds the Debian
# packages and checks them (scripts/check-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup-debian.sh --tests
./scripts/format.sh --check ||
  { echo "sources drifted from .clang-format or lack their licence line: run scripts/format.sh" >&2; exit 1; }

build=${HORVANE_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHORVANE_SANITIZE=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" "$@"

# A bounded run of every fuzz target (HORVANE_FUZZ_SECONDS=0 skips it).
fuzz_seconds=${HORVANE_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  if ./scripts/fuzz.sh --available; then
    HORVANE_FUZZ_BUILD="$build-fuzz" ./scripts/fuzz.sh "$fuzz_seconds"
  else
    echo "fuzz run skipped: clang with libFuzzer not found" >&2
  fi
fi

./scripts/check-packages.sh "$build/packages"

# Windows: the mingw-w64 build, its tests, the window and the installer under Wine.
./scripts/test-windows.sh "$build"
