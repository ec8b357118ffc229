#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a short fixed time on its seed corpus
# (tests/fuzz/corpus/<target>/). A crash, a sanitizer report, a broken property, a hang or a
# run out of memory fails the script; the input that did it is kept in the build folder.
# The targets live in the sanitizer build (build/asan, the asan preset, which scripts/test-asan.sh
# uses as well), so that CI compiles the libraries once for both; QM_FUZZ_PRESET=fuzz builds only
# the parsing libraries and the targets, in build/fuzz.
#   QM_FUZZ_SECONDS  time per target (default 10)
#   QM_FUZZ_TARGETS  targets to run, space-separated (default: all)
#   QM_FUZZ_JOBS     targets run at once (default: the number of cores)
#   QM_FUZZ_ARGS     more libFuzzer options, e.g. "-fork=1 -ignore_crashes=1" for a long run
#                    that carries on past a finding
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
scripts/setup.sh
seconds=${QM_FUZZ_SECONDS:-10}

if [[ "${QM_FUZZ_PRESET:-asan}" == fuzz ]]; then
  build=build/fuzz
  cmake --preset fuzz -B "$build" >/dev/null
else
  build=build/asan
  QM_BUILD_DIR=$build QM_PRESET=asan scripts/configure-dev.sh >/dev/null
fi
targets=${QM_FUZZ_TARGETS:-$(cat "$build/fuzz-targets.txt")}
# shellcheck disable=SC2086
cmake --build "$build" --target $targets
echo "fuzz build: $(( $(date +%s) - start )) s"

work=$(realpath "$build")/fuzz-work
# Stack traces with function names and lines: any installed llvm-symbolizer, named by its real
# path (the sanitizers refuse the /usr/bin link), else binutils' addr2line.
symbolizer=$(ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | sort -V | tail -n 1 || true)
[[ -n "$symbolizer" ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=${ASAN_OPTIONS:-allow_addr2line=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-allow_addr2line=1:print_stacktrace=1}
# One target per core at a time: each still gets its full time on a core of its own.
jobs=${QM_FUZZ_JOBS:-$(nproc)}

# Runs one target; its lines for the report go to $work/<name>.report, and the exit status says
# whether it passed.
fuzz_one() {
  local target=$1 name=${1#fuzz_} corpus artifacts run tmp="" log status=0
  corpus=$work/corpus/$name
  artifacts=$work/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  run=("$(realpath "$build")/tests/fuzz/$target")
  if [[ "$name" == zip ]]; then
    # Extraction writes files; a fault there must not be able to write where root may. The
    # target's temporary tree lives in a folder of its own, in memory where there is room:
    # every input makes and lists a few folders.
    tmp=$(mktemp -d -p /dev/shm qm-fuzz-zip.XXXXXX 2>/dev/null || mktemp -d -p "$work" tmp.XXXXXX)
    run=(env TMPDIR="$tmp" "${run[@]}")
    if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
      chown -R nobody:nogroup "$tmp" "$corpus" "$artifacts"
      run=(setpriv --reuid=nobody --regid=nogroup --clear-groups "${run[@]}")
    fi
  fi
  log=$work/$name.log
  # New inputs go to the working corpus; the seeds in the tree stay as they are.
  # shellcheck disable=SC2086
  "${run[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 ${QM_FUZZ_ARGS:-} \
    "$corpus" "$PWD/tests/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  [[ -z "$tmp" ]] || rm -rf "$tmp"
  if [[ $status -eq 0 ]]; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    # Fork mode (-fork=N) prints only its progress lines.
    [[ -z "$runs" ]] && runs=$(grep -o '^#[0-9]*' "$log" | tail -n 1 | tr -d '#')
    echo "$target: ${runs:-?} runs in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs" >"$work/$name.report"
  else
    {
      echo "$target: FAILED; the input is in $artifacts/, the log in $log"
      # The report starts at the first sanitizer line or broken property.
      sed -n '/ERROR: \|property broken\|runtime error/,$p' "$log" | head -40
    } >"$work/$name.report"
  fi
  return $status
}

mkdir -p "$work"
declare -A pid_of
running=0
for target in $targets; do
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  pid_of[$target]=$!
  running=$((running + 1))
done
failed=()
for target in $targets; do
  if wait "${pid_of[$target]}"; then
    cat "$work/${target#fuzz_}.report"
  else
    failed+=("$target")
    cat "$work/${target#fuzz_}.report" >&2
  fi
done
echo "fuzzing took $(( $(date +%s) - start )) s"
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  echo "reproduce with: $build/tests/fuzz/<target> <input>" >&2
  exit 1
fi
