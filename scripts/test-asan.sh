#!/usr/bin/env bash
# Builds the asan preset (clang with AddressSanitizer and UndefinedBehaviorSanitizer) in
# build/asan and runs its tests, so that a memory fault or undefined behaviour fails the run even
# when the plain build happens to survive it. The same build holds the fuzz targets that
# scripts/fuzz.sh runs. QM_ASAN_TESTS, a ctest -R pattern, narrows the tests; QM_ASAN_EXCLUDE (-E) leaves some out.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
scripts/setup.sh
QM_BUILD_DIR=build/asan QM_PRESET=asan scripts/configure-dev.sh
cmake --build build/asan
echo "asan build: $(( $(date +%s) - start )) s"
# Left out by default, to keep CI short: the 16 MiB payload runs (several minutes here, their
# paths are the ones the other bridge tests take with small payloads) and the https build,
# which would build the whole program a second time with the sanitizers.
exclude=${QM_ASAN_EXCLUDE-e2e_bridge_large|e2e_update_https|e2e_loader_build|e2e_loader_program}
tests=()
[[ -n "${QM_ASAN_TESTS:-}" ]] && tests+=(-R "$QM_ASAN_TESTS")
[[ -n "$exclude" ]] && tests+=(-E "$exclude")
ctest --test-dir build/asan --output-on-failure --timeout 1200 "${tests[@]}"
echo "asan build and tests: $(( $(date +%s) - start )) s"
