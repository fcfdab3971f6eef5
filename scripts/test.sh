#!/usr/bin/env bash
# Installs what the tests need (when run as root), builds every configuration and runs every test:
# the plain build, the build under AddressSanitizer + UndefinedBehaviorSanitizer, the build under
# ThreadSanitizer (each with the real-browser test in headless Chromium), a memcheck run under
# valgrind, the load and fault run, every fuzz target for a bounded time, the Debian package and the
# Windows zip as users unpack them, and the Windows programs under Wine. Run by anyone but root, it
# stops with status 1 when a package is missing and says which to install. Exits non-zero on any
# failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

# Stage times, printed one line each when the script ends, also when a stage fails (its line says
# so), so that a slow stage shows without reading the whole output.
stage_labels=()
stage_seconds=()
stage_label=""
stage_start=0
script_start=$SECONDS

# stage LABEL: ends the stage that runs (if any) and starts the next one under LABEL.
stage() {
  end_stage
  stage_label=$1
  stage_start=$SECONDS
  echo "=== $1 ==="
}

end_stage() {
  if [ -n "$stage_label" ]; then
    stage_labels+=("$stage_label${1:-}")
    stage_seconds+=($((SECONDS - stage_start)))
    stage_label=""
  fi
}

print_stage_times() {
  local status=$? i
  [ "$status" = 0 ] || end_stage " (FAILED, exit status $status)"
  end_stage
  echo "=== time per stage ==="
  for i in "${!stage_labels[@]}"; do
    printf '%6d s  %s\n' "${stage_seconds[$i]}" "${stage_labels[$i]}"
  done
  printf '%6d s  %s\n' $((SECONDS - script_start)) "in all"
  if [ "$status" = 0 ]; then
    echo "All tests passed."
  else
    echo "The tests FAILED (exit status $status)."
  fi
  exit "$status"
}
trap print_stage_times EXIT

stage "packages the tests need"
. "$top/scripts/ensure-packages"
ensure_packages cmake ninja-build g++ libgtest-dev python3 valgrind mandoc groff-base man-db bsdextrautils chromium

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# build <dir> <label> [cmake options...]: configures, builds and runs every test of one configuration.
# The tests are switched on whatever the folder's cache held, and a configuration without any test
# fails: a folder configured by hand with the tests off must not pass as tested.
build() {
  local dir=$1 label=$2
  shift 2
  stage "$label"
  scripts/configure "$dir" -DQD_WERROR="${QD_WERROR:-ON}" -DQD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 900)
}

# The plain build is the Release build users make (-O3 finds warnings that -O2 does not), with
# debug information for valgrind's reports.
build build "plain build (Release)" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DQD_SANITIZE=
build build-asan "AddressSanitizer + UndefinedBehaviorSanitizer" -DCMAKE_BUILD_TYPE=Debug -DQD_SANITIZE=address
build build-tsan "ThreadSanitizer" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_SANITIZE=thread

stage "valgrind memcheck"
scripts/valgrind.sh build/quarrydock

stage "load and fault run (small counts)"
scripts/load.sh

stage "fuzzing (each target for ${QD_FUZZ_SECONDS:-60} s)"
scripts/fuzz.sh "${QD_FUZZ_SECONDS:-60}"

stage "packages: the Debian package and the zip of the Windows programs"
scripts/packages.sh | tee build/packages.log

stage "Windows programs under Wine"
scripts/test-windows.sh

end_stage
