# SPDX-License-Identifier: MIT
# Sourced by a Wine test script: a work folder of its own, and the processes it starts
# beside the program (added to pids), all ended and the folder removed on every way out
# of the script. fail says what went wrong, named after the test ($1), and ends it.
work=$(mktemp -d)
pids=()
test_name=$1
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "$test_name: $*" >&2
  exit 1
}
