#!/usr/bin/env bash
# `quillmate-release check` on a 128 MiB signed setup program against the shell's own check +
# download + verification, from the update-service stand-in on 127.0.0.1.
# Usage: bench/release/run.sh <build dir with bench/release/bench_release_check>
#   (QM_ROUNDS: rounds, default 3; QM_BENCH_SMOKE=1: a 16 MiB setup program, one round)
set -euo pipefail
smoke=${QM_BENCH_SMOKE:-0}
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$1" && pwd)/bench/release/bench_release_check
work=$(mktemp -d)
server=
cleanup() { [[ -n $server ]] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

{ printf 'MZ'; head -c $((((smoke == 1 ? 16 : 128) << 20) - 2)) /dev/urandom; } >"$work/Quillmate_2.4.0_x64-setup.exe"
minisign -G -W -p "$work/k.pub" -s "$work/k.sec" >/dev/null
minisign -S -s "$work/k.sec" -m "$work/Quillmate_2.4.0_x64-setup.exe" \
  -t "Quillmate 2.4.0 windows-x86_64-nsis" </dev/null >/dev/null
python3 "$repo/devserver/update_server.py" --offer "$work" --port-file "$work/port" >/dev/null &
server=$!
for _ in $(seq 100); do [[ -f $work/port ]] && break; sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"
sig=$(base64 -w0 "$work/Quillmate_2.4.0_x64-setup.exe.minisig")
printf '{"version":"2.4.0","platforms":{"windows-x86_64-nsis":{"url":"%s/Quillmate_2.4.0_x64-setup.exe","signature":"%s"}}}' \
  "$base" "$sig" >"$work/latest.json"
"$bin" "$base/downloads/latest.json" "$(base64 -w0 "$work/k.pub")" "${QM_ROUNDS:-$((smoke == 1 ? 1 : 3))}"
