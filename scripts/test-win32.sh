#!/usr/bin/env bash
# Runs the 32-bit Windows suite under Wine in a private prefix inside the
# build tree. The prefix is started before ctest and kept alive while it
# runs (a cold first start under ctest can hold ctest's pipes open), and is
# always shut down at the end.
# Usage: scripts/test-win32.sh [BUILD_DIR] [JOBS]
set -uo pipefail
build=${1:-build-win32}
jobs=${2:-$(nproc)}
export WINEPREFIX="$(cd "$build" && pwd)/wine"
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -p >/dev/null 2>&1 </dev/null
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 120
rc=$?
wineserver -k
exit $rc
