#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up a Debian machine, checks that the sources keep to .clang-format and carry
# their licence line, builds Horvane with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test headless, runs the fuzz targets for a
# while and the threaded parts' tests under ThreadSanitizer (scripts/test-tsan.sh)
# meanwhile, then builds the Debian packages and checks them
# (scripts/check-packages.sh), and tests the Windows build (scripts/test-windows.sh).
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

# The ThreadSanitizer part (scripts/test-tsan.sh, HORVANE_TSAN=0 skips it) runs in the
# background beside the fuzz minute, which keeps only six cores busy; its output goes
# to a log that is shown when it fails, and it fails the command then.
tsan_log=$build-tsan/test.log
tsan_pid=
if [ "${HORVANE_TSAN:-1}" != 0 ]; then
  mkdir -p "$build-tsan"
  # In a process group of its own, so that the command, should it fail first, ends it.
  setsid ./scripts/test-tsan.sh "$build-tsan" >"$tsan_log" 2>&1 &
  tsan_pid=$!
  trap '[ -z "$tsan_pid" ] || kill -- "-$tsan_pid" 2>/dev/null || true' EXIT
  echo "ThreadSanitizer part started in the background, log in $tsan_log"
fi

# A bounded run of every fuzz target (HORVANE_FUZZ_SECONDS=0 skips it).
fuzz_seconds=${HORVANE_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  if ./scripts/fuzz.sh --available; then
    HORVANE_FUZZ_BUILD="$build-fuzz" ./scripts/fuzz.sh "$fuzz_seconds"
  else
    echo "fuzz run skipped: clang with libFuzzer not found" >&2
  fi
fi

if [ -n "$tsan_pid" ]; then
  tsan_status=0
  wait "$tsan_pid" || tsan_status=$?
  tsan_pid=
  if [ "$tsan_status" -ne 0 ]; then
    cat "$tsan_log" >&2
    echo "ThreadSanitizer part FAILED (exit status $tsan_status), log above and in $tsan_log" >&2
    exit 1
  fi
  tail -1 "$tsan_log"
fi

./scripts/check-packages.sh "$build/packages"

# arm64 and armhf: the packages cross-built, their programs run under qemu.
for arch in arm64 armhf; do ./scripts/test-arm.sh "$arch" "$build-$arch"; done

# Windows: the mingw-w64 build, its tests, the window and the installer under Wine.
./scripts/test-windows.sh "$build"
