#!/usr/bin/env bash
# Figures for the updater: verification of a 128 MiB package, and the download and
# verification of a 256 MiB package beside a bare libcurl download to a file in the same run,
# uncut and over a link cut three times.
# Usage: bench/updater/run.sh <build dir>   (QM_BENCH_SMOKE=1: a 16 MiB package, one round)
set -euo pipefail
if [[ -d "$1/bench/updater" ]]; then bin=$(cd "$1/bench/updater" && pwd); else bin=$(cd "$1" && pwd); fi
smoke=${QM_BENCH_SMOKE:-0}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=
cleanup() { [[ -n $server ]] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$bin/bench_updater_verify" --benchmark_counters_tabular=true

mkdir -p "$work/files" "$work/downloads"
head -c $(( (smoke == 1 ? 16 : 256) << 20 )) /dev/urandom >"$work/files/pkg"
minisign -G -W -p "$work/k.pub" -s "$work/k.sec" >/dev/null
minisign -S -s "$work/k.sec" -m "$work/files/pkg" -x "$work/pkg.minisig" \
  -t "Quillmate 2.4.0 windows-x86_64-nsis" </dev/null >/dev/null
base64 -w0 "$work/pkg.minisig" >"$work/sig.b64"
base64 -w0 "$work/k.pub" >"$work/key.b64"

python3 "$here/range_server.py" --dir "$work/files" --port-file "$work/port" &
server=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port=$(cat "$work/port")
url="http://127.0.0.1:$port/pkg"

# Alternate the three so that all see the same machine; keep the best of each.
: >"$work/floor"; : >"$work/updater"; : >"$work/cut"
for run in $(seq $((smoke == 1 ? 1 : 3))); do
  "$bin/bench_updater_download" floor "$url" "$work/downloads" >>"$work/floor"
  "$bin/bench_updater_download" updater "$url" "$work/sig.b64" "$work/key.b64" \
    "$work/downloads" >>"$work/updater"
  "$bin/bench_updater_download" updater "http://127.0.0.1:$port/cut3/run$run/pkg" \
    "$work/sig.b64" "$work/key.b64" "$work/downloads" >>"$work/cut"
done
echo "floor (bare libcurl to a file, then one BLAKE2b-512 pass over it):"; cat "$work/floor"
echo "updater (download to its update folder, read back, verify):"; cat "$work/updater"
echo "updater over a link cut three times:"; cat "$work/cut"
python3 - "$work/floor" "$work/updater" "$work/cut" <<'PY'
import sys
def rows(p):
    out = []
    for line in open(p):
        d = dict(kv.split("=") for kv in line.split())
        out.append((float(d["seconds"]), float(d["verify_seconds"]),
                    int(d["peak_above_baseline"]), int(d["size"])))
    return out
floor, upd, cut = rows(sys.argv[1]), rows(sys.argv[2]), rows(sys.argv[3])
fd = min(r[0] for r in floor); fv = min(r[1] for r in floor)
u = min(r[0] for r in upd); c = min(r[0] for r in cut)
size = upd[0][3]
print(f"best bare download {fd:.3f} s + verification floor {fv:.3f} s = {fd + fv:.3f} s; "
      f"best updater download+verify {u:.3f} s; ratio {u / (fd + fv):.3f} (goal <= 1.0)")
print(f"updater peak above baseline {max(r[2] for r in upd) / 2**20:.1f} MiB for a "
      f"{size / 2**20:.0f} MiB package ({max(r[2] for r in upd) / size:.3f} x; goal: independent "
      f"of the package); bare download {max(r[2] for r in floor) / 2**20:.1f} MiB")
print(f"cut three times {c:.3f} s vs uncut {u:.3f} s: ratio {c / u:.3f} (goal <= 1.2)")
PY
