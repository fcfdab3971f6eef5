#!/usr/bin/env bash
# Builds the Windows programs quarrydock.exe and quarrydockw.exe with mingw-w64 and runs the Windows
# tests under Wine: the unit tests and the Windows in-process tests, the black-box suite against
# `wine quarrydock.exe`, and the windowless program's tests under a virtual X display (Xvfb); then
# the load and fault run with small counts under Wine (scripts/load.sh --wine).
#
#   scripts/test-windows.sh            build folder build-win beside this script's source tree
#   QD_WIN_BUILD=/path scripts/test-windows.sh    another build folder
#   QD_WERROR=OFF scripts/test-windows.sh         warnings not treated as errors
#
# Missing packages are installed when run as root; anyone else is told which to install, and the
# script ends with status 1, as the other test scripts do. Exits non-zero when a test fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QD_WIN_BUILD:-$top/build-win}
jobs=$(nproc 2>/dev/null || echo 2)

# Arguments and paths outside ASCII cross from the Unix side to Wine in the locale's character set.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8*|*utf8*|*UTF8*|*utf-8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac

if [ "${1:-}" != "--inside-display" ]; then
  . "$top/scripts/ensure-packages"
  ensure_packages cmake ninja-build python3 googletest g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth xdotool imagemagick

  echo "--- building the Windows programs in $build"
  "$top/scripts/configure" "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_WERROR="${QD_WERROR:-ON}" -DQD_TESTS=ON \
    -DQD_BLACKBOX_PREFIX="$top/scripts/wine-run" >/dev/null
  cmake --build "$build" -j "$jobs"

  # Everything below runs with a virtual display, so that the message boxes have a screen. The Wine
  # session must start there too: its desktop process takes the display it was started with.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" --inside-display
fi

# A fresh Wine prefix under the build folder, served by one wineserver for the whole run: without it
# every program start would set up and tear down a server of its own (seconds instead of milliseconds).
# wineboot starts the session's background processes before the tests, with their output sent to a
# file: started by a test, they would hold that test's output pipes open for as long as they live.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
stop_wineserver() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT

echo "--- preparing the Wine prefix $WINEPREFIX"
if ! "$top/scripts/wine-run" wineboot -i >"$build/wineboot.log" 2>&1; then
  cat "$build/wineboot.log" >&2
  echo "wineboot failed" >&2
  exit 1
fi
# No window manager runs on the virtual display: Wine must not wait for one before showing a window.
"$top/scripts/wine-run" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1

echo "--- running the Windows tests under Wine (display $DISPLAY)"
status=0
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 900) || status=$?
if [ "$status" = 0 ]; then
  echo "--- load and fault run under Wine (small counts)"
  QD_LOAD_BUILD="$build-load" "$top/scripts/load.sh" --wine || status=$?
fi
if [ "$status" = 0 ]; then
  echo "Windows tests: passed (quarrydock.exe and quarrydockw.exe under Wine)"
else
  echo "Windows tests: FAILED" >&2
fi
exit "$status"
