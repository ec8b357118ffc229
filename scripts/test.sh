#!/usr/bin/env bash
# Builds everything and runs every test: unit, script and end-to-end tests of the Linux build,
# then the Windows cross-build with its tests under wine (QM_SKIP_WINDOWS=1 leaves that out).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
if [[ "${QM_SKIP_WINDOWS:-}" == 1 ]]; then scripts/setup.sh; else scripts/setup.sh --windows; fi
scripts/configure-dev.sh
cmake --build build/dev
ctest --test-dir build/dev --output-on-failure --timeout 300
echo "Linux build and tests: $(( $(date +%s) - start )) s"
if [[ "${QM_SKIP_WINDOWS:-}" != 1 && -x scripts/ci-windows.sh ]]; then
  scripts/ci-windows.sh
fi
