#!/bin/sh
# Runs one Windows program under wine; the windows build's CMAKE_CROSSCOMPILING_EMULATOR, so
# that ctest starts every test through it. The first argument is the wine prefix to use when
# the caller has not chosen one (scripts/wine-test.sh does, and keeps one wineserver for all).
set -e
default_prefix=$1
shift
export WINEPREFIX="${WINEPREFIX:-$default_prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No prompts to install the .NET and HTML runtimes of wine: nothing here needs them, and a
# dialog would stall a headless run.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then wine=wine64; fi
export WINELOADER="${WINELOADER:-$wine}"
exec "$wine" "$@"
