#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The ThreadSanitizer part of the test command: builds the tests of the threaded parts
# with gcc's -fsanitize=thread in a folder of its own, and runs them. Prints the
# seconds it took. Only gcc: clang links its TSan runtime into executables alone, and
# the HTTP module, linked with --no-undefined, then cannot link (docs/testing.md).
#   scripts/test-tsan.sh [build-folder]   (default build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tsan}
start=$(date +%s)

# The threaded parts: the command hold and the window's commands, whose fetch and
# clock change run on a helper thread while the window's thread serves its events;
# every test of the service (its serving threads and what they share, the log); and
# SET end to end. The whole tree is configured with TSan, so the programs these tests
# start (horvane-timed, horvane-traced, the HTTP module) are built with it too.
targets=(ui_command_hold_test ui_clock_dialog_test ui_window_accessibility_test
  app_busy_window_test app_handover_test integration_set_end_to_end_test)
for source in tests/timed/*_test.cpp; do
  targets+=("timed_$(basename "$source" .cpp)")
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHORVANE_SANITIZE_THREAD=ON >/dev/null
cmake --build "$build" --parallel 6 --target "${targets[@]}"

export QT_QPA_PLATFORM=offscreen
# Suppressions only for what uninstrumented libraries do inside (tests/support/tsan.supp).
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan.supp}
# The folder also lists the tests of the targets left unbuilt, and the fuzz replays:
# only the built ones run.
ctest --test-dir "$build" --output-on-failure --parallel 6 -E '_NOT_BUILT$|-replay$'
echo "ThreadSanitizer part of the tests: $(($(date +%s) - start)) s"
