#!/usr/bin/env bash
# Installs what the tests need (when run as root), builds every configuration and runs every test:
# the plain build, the build under AddressSanitizer + UndefinedBehaviorSanitizer, the build under
# ThreadSanitizer (each with the real-browser test in headless Chromium), a memcheck run under
# valgrind, the load and fault run, every fuzz target for a bounded time, the Debian package and the
# Windows zip as users unpack them, and the Windows programs under Wine.
# Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

. "$top/scripts/ensure-packages"
ensure_packages cmake ninja-build g++ libgtest-dev python3 valgrind mandoc groff-base man-db bsdextrautils
# The browser test's Chromium: root installs it; for anyone else without it that test is skipped.
if [ "$(id -u)" = 0 ]; then
  ensure_packages chromium
elif ! dpkg -s chromium >/dev/null 2>&1; then
  echo "Chromium is missing: the browser test will be SKIPPED (install it as root: apt-get install chromium)" >&2
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# build <dir> <label> [cmake options...]: configures, builds and runs every test of one configuration.
build() {
  local dir=$1 label=$2
  shift 2
  echo "=== $label ==="
  cmake -S . -B "$dir" -G Ninja -DQD_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

build build "plain build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build-asan "AddressSanitizer + UndefinedBehaviorSanitizer" -DCMAKE_BUILD_TYPE=Debug -DQD_SANITIZE=address
build build-tsan "ThreadSanitizer" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_SANITIZE=thread

echo "=== valgrind memcheck ==="
scripts/valgrind.sh build/quarrydock

echo "=== load and fault run (small counts) ==="
scripts/load.sh

echo "=== fuzzing (each target for ${QD_FUZZ_SECONDS:-60} s) ==="
scripts/fuzz.sh "${QD_FUZZ_SECONDS:-60}"

echo "=== packages: the Debian package and the zip of the Windows programs ==="
scripts/packages.sh | tee build/packages.log

echo "=== Windows programs under Wine ==="
scripts/test-windows.sh | tee build/windows.log
if ! dpkg -s chromium >/dev/null 2>&1; then
  echo "The browser test was SKIPPED: Chromium is not installed."
fi
if grep -q "Windows tests: SKIPPED" build/windows.log || grep -q "Zip of the Windows programs: SKIPPED" build/packages.log; then
  echo "All Linux tests passed; the Windows tests were SKIPPED (see above)."
else
  echo "All tests passed."
fi
