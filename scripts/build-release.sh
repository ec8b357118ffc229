#!/usr/bin/env bash
# Builds the release preset's whole tree (production settings, -O3) with the benchmarks, as the
# README's production and benchmark builds do, through ccache where it is installed, then runs
# the unit tests that hold for production settings: the program's start and end, the bridge and
# the commands as a release build has them (no developer tools, for one). The end-to-end tests
# and the release tool's need the stand-ins' settings, which the dev build has.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
            -DCMAKE_CXX_COMPILER_LAUNCHER="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache")
fi
cmake --preset release -DQUILLMATE_BUILD_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build build/release
ctest --test-dir build/release --output-on-failure --timeout 300 -E '^(e2e_|release_tool$)'
