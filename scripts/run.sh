#!/usr/bin/env bash
# Builds the shell and starts it against the local stand-ins of the hosted application and the
# update service. Without a display it starts Xvfb, writes a screenshot of the window, and ends.
#   scripts/run.sh                 no update on offer
#   scripts/run.sh --offer-update  the update service offers a signed 2.4.0 (the shell installs it)
#   scripts/run.sh --loader        the main window starts on the loader page (a second build of the
#                                  program in build/dev-loader with QUILLMATE_DEV_LOADER=ON); with
#                                  --offer-update as well it shows the whole update flow
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/dev
offer_update=0
loader=0
for arg in "$@"; do
  case "$arg" in
    --offer-update) offer_update=1 ;;
    --loader) loader=1 ;;
    *) echo "usage: scripts/run.sh [--offer-update] [--loader]" >&2; exit 2 ;;
  esac
done
scripts/setup.sh
scripts/configure-dev.sh
program="$build/quillmate"
if [[ $loader == 1 ]]; then
  python3 tests/e2e/build_variant.py loader "$build" "$build-loader"
  program="$build-loader/quillmate"
else
  cmake --build "$build" --target quillmate
fi

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
app_port=$(cache QUILLMATE_HOSTED_APP_ORIGIN | sed 's#.*:##')
update_port=$(cache QUILLMATE_UPDATE_ENDPOINT | sed -n 's#^http://127.0.0.1:\([0-9]*\)/.*#\1#p')
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

python3 devserver/app_server.py --port "$app_port" --log "$work/app.log" &
pids+=($!)
offer=()
if [[ $offer_update == 1 ]]; then
  python3 devserver/make_release.py --out "$work/release" --key "$build/keys/update.key" \
    --record "$work/installer-args.txt" --base-url "http://127.0.0.1:$update_port" >/dev/null
  offer=(--offer "$work/release")
fi
# On the loader page every state stays long enough to be seen: the check's answer and the
# package come slowly.
slow=()
[[ $loader == 1 ]] && slow=(--manifest-delay 2 --package-delay 1 --parts 20)
python3 devserver/update_server.py --port "$update_port" --log "$work/update.log" "${offer[@]}" "${slow[@]}" &
pids+=($!)
sleep 0.5

if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  "$program" || status=$?
  echo "quillmate ended with status ${status:-0}"
  [[ -f "$work/installer-args.txt" ]] && echo "installer started with: $(tr '\n' ' ' < "$work/installer-args.txt")"
  exit 0
fi

# Headless: a private X server, a screenshot of the running window, then a normal close.
shot="$PWD/$build/screenshot.png"
python3 - "$program" "$shot" "$work/installer-args.txt" "$loader" <<'PY'
import os, sys, time
sys.path.insert(0, "tests/e2e")
from harness import Xvfb, send_close_request, wait_for
import subprocess
path, shot, record, loader = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
x = Xvfb()
# The engine's DMA-BUF renderer draws where Xvfb's screenshots cannot see it.
env = {**os.environ, "DISPLAY": x.display, "NO_AT_BRIDGE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1"}
program = subprocess.Popen([path], env=env)
def window():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillmate$"], env=env,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None
try:
    wid = wait_for(lambda: window() or program.poll() is not None, 30, what="the window")
    if loader and program.poll() is None:
        # The loader page checks for two seconds before it hands over (longer with an update).
        time.sleep(2)
        early = shot.replace(".png", "-loader.png")
        subprocess.run(["import", "-window", "root", early], env=env, check=True)
        print(f"screenshot of the loader page: {early}")
        time.sleep(2)
    if program.poll() is not None:
        # An offered update installs at once: the installer took over before a screenshot.
        print(f"quillmate ended with status {program.returncode}")
        if os.path.exists(record):
            print("installer started with: " + " ".join(open(record).read().split()))
        sys.exit(0)
    time.sleep(4)  # let the page paint
    subprocess.run(["import", "-window", "root", shot], env=env, check=True)
    print(f"no display here: the shell ran under Xvfb; screenshot of its window: {shot}")
    if program.poll() is None:
        send_close_request(x.display, wid)
    print(f"quillmate ended with status {program.wait(timeout=20)}")
    if os.path.exists(record):
        print("installer started with: " + " ".join(open(record).read().split()))
finally:
    if program.poll() is None:
        program.kill()
    x.stop()
PY
