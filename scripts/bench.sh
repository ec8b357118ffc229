#!/usr/bin/env bash
# The benchmarks, each against its reference in the same run, on a release build for the local
# stand-ins: the release preset with the benchmarks, configured by scripts/configure-dev.sh in
# build/bench (QM_BUILD_DIR), of which only what the benchmarks start is built.
#
#   scripts/bench.sh [--smoke] [name...]
#     names: startup bridge loader soak updater release (default: all, in this order)
#
# Each benchmark's report goes to <build>/bench-output/<name>.txt as well. --smoke runs each in
# its short mode (QM_BENCH_SMOKE=1: a round, a tenth of the calls, a clinic day of half a
# minute), as CI does: it checks that every benchmark runs to its end and prints its ratios, and
# judges no figure, which a short run on a shared machine would make a coin toss.
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=0
if [[ ${1:-} == --smoke ]]; then
  smoke=1
  shift
fi
build=${QM_BUILD_DIR:-build/bench}
names=("$@")
[[ ${#names[@]} -gt 0 ]] || names=(startup bridge loader soak updater release)

QM_BUILD_DIR=$build QM_PRESET=release scripts/configure-dev.sh >/dev/null
cmake -B "$build" -DQUILLMATE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target benchmarks

export QM_BENCH_SMOKE=$smoke
mkdir -p "$build/bench-output"
step_output=$build/bench-output/step.txt
# One step: its report on the terminal and in the benchmark's file; it passes when it ends with
# status 0 and printed at least one ratio.
step() {
  local name=$1 t
  shift
  t=$(date +%s)
  echo "== $name: $*"
  if ! "$@" 2>&1 | tee "$step_output"; then
    failed+=("$name (${1##*/} failed)")
  elif ! grep -q ratio "$step_output"; then
    failed+=("$name (${1##*/} printed no ratio)")
  fi
  cat "$step_output" >>"$build/bench-output/$name.txt"
  echo "== $name: $(($(date +%s) - t)) s"
}
failed=()
for name in "${names[@]}"; do
  : >"$build/bench-output/$name.txt"
  case $name in
    startup) step "$name" bench/startup/run.py "$build" ;;
    bridge) step "$name" bench/bridge/run.py "$build" ;;
    loader)
      step "$name" bench/loader/run.py "$build"
      step "$name" bench/loader/assets.py "$build"
      ;;
    soak) step "$name" bench/soak/run.py "$build" ;;
    updater) step "$name" bench/updater/run.sh "$build" ;;
    release) step "$name" bench/release/run.sh "$build" ;;
    *)
      echo "no benchmark named $name" >&2
      exit 2
      ;;
  esac
done
rm -f "$step_output"
if ((${#failed[@]})); then
  echo "benchmarks that did not run to their end: ${failed[*]}" >&2
  exit 1
fi
echo "every benchmark ran to its end: ${names[*]}"
