#!/usr/bin/env bash
# Runs the tests of the windows build under wine: one prefix inside the build folder and one
# wineserver, started here and kept for the whole run, so that each test does not pay for
# starting a server, and one X display. Extra arguments go to ctest.
#
#   scripts/wine-test.sh [-R pattern ...]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QM_WIN_BUILD:-$repo/build/windows}
[ -f "$build/CTestTestfile.cmake" ] || { echo "wine-test: no windows build in $build" >&2; exit 1; }

if ! command -v wineserver >/dev/null || [ ! -x /usr/lib/wine/wine64 ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "wine-test: wine64 is missing (apt-get install wine64 wine)" >&2; exit 1; fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wine64 wine >/dev/null
fi

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINELOADER=/usr/lib/wine/wine64

# Test cases that run Linux tools at test time cannot pass under wine. They stay listed here
# only until their fixtures are made at build time instead.
linux_only_cases=(
  EmbeddedAssets.ScriptHashIsTheSha256OfMainJs
)
export GTEST_FILTER="${GTEST_FILTER:--$(IFS=:; echo "${linux_only_cases[*]}")}"

mkdir -p "$WINEPREFIX"
# One X display for the whole run, started before wine so that wine's desktop lives on it: the
# program's windows (and its message boxes) are real X windows that tests can look at.
xvfb_pid=
if command -v Xvfb >/dev/null; then
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$display_file")"
  rm -f "$display_file"
fi
wineserver -p
trap 'wineserver -k 2>/dev/null || true; [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true' EXIT
# The first program of a wine session starts wine's background services, and they inherit
# its standard output: started here, they cannot keep ctest waiting for the end of a test's
# output. The first run also creates the prefix.
started=$(date +%s)
/usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1 || true
echo "wine-test: wine ready in $(($(date +%s) - started)) s"

ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$(nproc)" "$@"
