#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang's libFuzzer, ASan and UBSan in a folder of their
# own and runs every target at once, each on a copy of its kept inputs
# (tests/fuzz/fuzz-<thing>/), for a bounded time. Fails when one finds a crash; the
# input that broke it is left in <build>/runs/<target>/.
#
#   scripts/fuzz.sh [seconds per target, default 60]
#   scripts/fuzz.sh --available    exit status 0 when clang can build libFuzzer programs
set -euo pipefail
cd "$(dirname "$0")/.."

clang_cxx=$(command -v clang++ || command -v clang++-14 || true)
clang_c=$(command -v clang || command -v clang-14 || true)
available() {
  [ -n "$clang_cxx" ] && [ -n "$clang_c" ] &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    "$clang_cxx" -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null
}
if [ "${1:-}" = "--available" ]; then
  available
  exit
fi
if ! available; then
  echo "fuzz.sh: clang with libFuzzer not found (scripts/setup-debian.sh --tests installs it)" >&2
  exit 1
fi

seconds=${1:-60}
build=${HORVANE_FUZZ_BUILD:-build-fuzz}
CC=$clang_c CXX=$clang_cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHORVANE_FUZZ=ON -DHORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzz --parallel "$(nproc)"

export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0}
runs=$build/runs
rm -rf "$runs"
for fuzzer in "$build"/fuzz/fuzz-*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  if [ ! -d "tests/fuzz/$name" ]; then
    echo "fuzz.sh: $name has no seeds in tests/fuzz/$name/" >&2
    exit 1
  fi
done
names=()
pids=()
for fuzzer in "$build"/fuzz/fuzz-*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  mkdir -p "$runs/$name"
  cp -r "tests/fuzz/$name" "$runs/$name/corpus"
  # An input that takes ten seconds is a hang, and a fault like a crash.
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$runs/$name/" "$runs/$name/corpus" >"$runs/$name/log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "$name: $(grep -E '^Done [0-9]+ runs' "$runs/$name/log" | tail -1);" \
      "last $(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$runs/$name/log" | tail -1)"
  else
    failed=1
    echo "$name: FAILED, log and input in $runs/$name/" >&2
    tail -40 "$runs/$name/log" >&2
  fi
done
[ ${#names[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz targets built" >&2; exit 1; }
exit $failed
