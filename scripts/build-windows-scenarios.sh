#!/usr/bin/env bash
# The Windows program and its installers built for the scenario table on a real runtime
# (tests/windows/real/run_table.py): the hosted application is the stand-in on
# http://127.0.0.1:<port> of the Windows machine, and the update service a closed https port
# there (a release build takes no plain-http update service).
# Writes build/windows-scenarios/scenario-build.json, which the runner reads.
#
#   scripts/build-windows-scenarios.sh [port]
set -euo pipefail
cd "$(dirname "$0")/.."
port=${1:-47615}
build=build/windows-scenarios
origin="http://127.0.0.1:$port"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
            -DCMAKE_CXX_COMPILER_LAUNCHER="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache")
fi
cmake --preset windows -B "$build" >/dev/null "${launcher[@]}" \
  -DQUILLMATE_HOSTED_APP_ORIGIN="$origin" \
  -DQUILLMATE_REMOTE_ORIGINS="$origin;http://localhost:$port;http://127.0.0.2:$port" \
  -DQUILLMATE_UPDATE_ENDPOINT="https://127.0.0.1:9/downloads/latest.json" \
  -DQUILLMATE_BUILD_TESTS=OFF
cmake --build "$build" --target installers
setup=$(cd "$build" && ls Quillmate_*_x64-setup.exe)
python3 - "$build/scenario-build.json" "$origin" "$setup" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    json.dump({"origin": sys.argv[2], "setup": sys.argv[3]}, f, indent=1)
PY
echo "built $build/$setup for the scenario table against $origin"
