#!/usr/bin/env bash
# Load and fault run with small counts. Prints a table of figures per scenario; exits non-zero on a
# lost or wrong byte or a failed check.
#
#   scripts/load.sh [load.py options]          the Linux program, built in build-load
#   scripts/load.sh --wine [load.py options]   quarrydock.exe under Wine, built in build-win-load
#
# The build folder (QD_LOAD_BUILD names another) is configured with the request-head timeout and the
# send-stall bound shortened to 5 s (the test-only build settings QD_HEAD_TIMEOUT_MS and
# QD_SEND_STALL_MS), so that the scenarios that wait them out stay short; load.py is told the same.
# Under Wine the run uses WINEPREFIX when it is set (scripts/test-windows.sh sets it), else a prefix
# of its own in the build folder, served by one wineserver for the run.
# For the large counts, against the program with its real 60 s bounds:
#   python3 tests/load/load.py --program build/quarrydock --scale large
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QD_JOBS:-$(nproc 2>/dev/null || echo 2)}
short_ms=5000
short_s=5

wine=0
if [ "${1:-}" = "--wine" ]; then
  wine=1
  shift
fi

settings=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_WERROR="${QD_WERROR:-ON}" -DQD_TESTS=OFF
          -DQD_HEAD_TIMEOUT_MS=$short_ms -DQD_SEND_STALL_MS=$short_ms)
timeouts=(--head-timeout $short_s --send-stall $short_s)

if [ "$wine" = 0 ]; then
  build=${QD_LOAD_BUILD:-$top/build-load}
  echo "--- building the program with ${short_s} s timeouts in $build"
  "$top/scripts/configure" "$build" "${settings[@]}" >/dev/null
  cmake --build "$build" -j "$jobs" --target quarrydock
  exec python3 "$top/tests/load/load.py" --program "$build/quarrydock" --scale small "${timeouts[@]}" "$@"
fi

build=${QD_LOAD_BUILD:-$top/build-win-load}
echo "--- building quarrydock.exe with ${short_s} s timeouts in $build"
"$top/scripts/configure" "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" "${settings[@]}" >/dev/null
cmake --build "$build" -j "$jobs" --target quarrydock

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="$build/wineprefix"
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "--- preparing the Wine prefix $WINEPREFIX"
    "$top/scripts/wine-run" wineboot -i >"$build/wineboot.log" 2>&1 || { cat "$build/wineboot.log" >&2; exit 1; }
  fi
fi
python3 "$top/tests/load/load.py" --program "$build/quarrydock.exe" --prefix "$top/scripts/wine-run" \
  --scale small "${timeouts[@]}" "$@"
