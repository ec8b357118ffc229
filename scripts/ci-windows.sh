#!/usr/bin/env bash
# The Windows part of CI, end to end: the static dependencies (cached between runs), the cross
# build with the windows preset, and every test of that build under wine. Prints how long each
# phase and the whole took.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
started=$(date +%s)
mark=$started
timings=()
phase_done() {
  local now
  now=$(date +%s)
  timings+=("$1 $((now - mark)) s")
  mark=$now
}

scripts/build-windows-deps.sh
phase_done deps

cmake --preset windows
cmake --build --preset windows -j"$(nproc)"
phase_done build

status=0
scripts/wine-test.sh || status=$?
phase_done tests

echo "windows CI: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g'); total $(($(date +%s) - started)) s"
exit $status
