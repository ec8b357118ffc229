#!/usr/bin/env bash
# Figures for the updater: verification and download+verification of a 128 MiB package.
# Usage: bench/updater/run.sh <build dir>   (QM_BENCH_SMOKE=1: a 16 MiB package, one round)
set -euo pipefail
bin=$(cd "$1/bench/updater" && pwd)
smoke=${QM_BENCH_SMOKE:-0}
work=$(mktemp -d)
server=
cleanup() { [[ -n $server ]] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$bin/bench_updater_verify" --benchmark_counters_tabular=true

head -c $(( (smoke == 1 ? 16 : 128) << 20 )) /dev/urandom >"$work/pkg"
minisign -G -W -p "$work/k.pub" -s "$work/k.sec" >/dev/null
minisign -S -s "$work/k.sec" -m "$work/pkg" -t "Quillmate 2.4.0 windows-x86_64-nsis" \
  </dev/null >/dev/null
base64 -w0 "$work/pkg.minisig" >"$work/sig.b64"
base64 -w0 "$work/k.pub" >"$work/key.b64"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
server=$!
for _ in $(seq 50); do curl -fso /dev/null "http://127.0.0.1:$port/key.b64" && break; sleep 0.1; done
url="http://127.0.0.1:$port/pkg"

# Alternate the two so that both see the same machine; keep the best of each.
best() { sort -t= -k2 -n | head -1; }
: >"$work/floor" ; : >"$work/updater"
for _ in $(seq $((smoke == 1 ? 1 : 3))); do
  "$bin/bench_updater_download" floor "$url" >>"$work/floor"
  "$bin/bench_updater_download" updater "$url" "$work/sig.b64" "$work/key.b64" >>"$work/updater"
done
echo "floor (bare libcurl, growing buffer):"; cat "$work/floor"
echo "updater (download + verify):"; cat "$work/updater"
python3 - "$work/floor" "$work/updater" <<'PY'
import sys
def rows(p):
    out = []
    for line in open(p):
        d = dict(kv.split("=") for kv in line.split())
        out.append((float(d["seconds"]), int(d["peak_above_baseline"]), int(d["size"])))
    return out
floor, upd = rows(sys.argv[1]), rows(sys.argv[2])
f = min(r[0] for r in floor); u = min(r[0] for r in upd)
size = upd[0][2]
print(f"best floor download {f:.3f} s, best updater download+verify {u:.3f} s, ratio {u/f:.3f} (target <= 1.10)")
print(f"updater peak above baseline {max(r[1] for r in upd)/size:.3f} x package (target <= 1.10); "
      f"floor {max(r[1] for r in floor)/size:.3f} x")
PY
