#!/usr/bin/env bash
# Configures build/dev against the local stand-ins: the hosted application and the update
# service on free loopback ports, and an update key pair made here by minisign. Ports and keys
# are kept while they still work, so a second run rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QM_BUILD_DIR:-build/dev}
preset=${QM_PRESET:-dev}
mkdir -p "$build/keys"

port_free() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
PY
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null || true; }

app_port=$(cached QUILLMATE_HOSTED_APP_ORIGIN | sed -n 's#^http://127.0.0.1:\([0-9]*\)$#\1#p')
update_port=$(cached QUILLMATE_UPDATE_ENDPOINT | sed -n 's#^http://127.0.0.1:\([0-9]*\)/.*#\1#p')
if [[ -z "$app_port" ]] || ! port_free "$app_port"; then app_port=$(free_port); fi
if [[ -z "$update_port" ]] || ! port_free "$update_port" || [[ "$update_port" == "$app_port" ]]; then
  update_port=$(free_port)
  while [[ "$update_port" == "$app_port" ]]; do update_port=$(free_port); done
fi

# The update key: made once per build folder; the secret half never leaves it.
if [[ ! -f "$build/keys/update.pub" ]]; then
  rm -f "$build/keys/update.key"
  minisign -G -W -p "$build/keys/update.pub" -s "$build/keys/update.key" >/dev/null
fi
pubkey=$(base64 -w0 "$build/keys/update.pub")

# Through ccache where it is installed, with paths relative to the repository and the build
# folder left out of the key: the program's variant builds (tests/e2e/build_variant.py), in
# folders beside this one at the same depth, then find almost every object already compiled.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
            -DCMAKE_CXX_COMPILER_LAUNCHER="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache")
fi

origin="http://127.0.0.1:$app_port"
cmake --preset "$preset" -B "$build" >/dev/null "${launcher[@]}" \
  -DQUILLMATE_HOSTED_APP_ORIGIN="$origin" \
  -DQUILLMATE_REMOTE_ORIGINS="$origin;http://localhost:$app_port;http://127.0.0.2:$app_port" \
  -DQUILLMATE_UPDATE_ENDPOINT="http://127.0.0.1:$update_port/downloads/latest.json" \
  -DQUILLMATE_UPDATER_PUBKEY="$pubkey" \
  -DQUILLMATE_UPDATER_INSECURE_TRANSPORT=ON
echo "configured $build: hosted application $origin, update service http://127.0.0.1:$update_port"
