#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz and runs each of them for a bounded time.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS is the time per target (default 60); TARGET names some of line_reader, url_decode,
# dispatcher, conditions, content_type, page_text, access_record (default: all of them, one after another).
# Each run starts from the target's seed corpus, tests/fuzz/corpus/<target>, copied into a scratch
# directory under build-fuzz/fuzz-runs/<target>, so the committed corpus never grows; what a run found
# stays there for the next run of the same target. Exits non-zero when any target finds a crash, a
# broken invariant, a leak or a hang; the input that did it is kept as
# build-fuzz/fuzz-runs/<target>/crash-* (or leak-*, timeout-*), with the run's output in fuzz.log.
# Extra libFuzzer options can be given in FUZZ_OPTIONS (e.g. FUZZ_OPTIONS="-jobs=8 -workers=8").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]  (SECONDS: a whole number above 0)" >&2
  exit 2
fi
[ $# -gt 0 ] && shift
all_targets=(line_reader url_decode dispatcher conditions content_type page_text access_record)
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=("${all_targets[@]}")
fi
for t in "${targets[@]}"; do
  if [ ! -d "tests/fuzz/corpus/$t" ]; then
    echo "unknown fuzz target: $t (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

. "$top/scripts/ensure-packages"
ensure_packages cmake ninja-build clang libclang-rt-dev

echo "=== building the fuzz targets (build-fuzz) ==="
scripts/configure build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQD_WERROR="${QD_WERROR:-ON}" \
  -DQD_FUZZ=ON -DQD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
read -r -a extra_options <<<"${FUZZ_OPTIONS:-}"

failed=()
for t in "${targets[@]}"; do
  work="$top/build-fuzz/fuzz-runs/$t" # absolute: the dispatcher's target changes its working directory
  mkdir -p "$work/corpus" "$work/tmp"
  cp -n "tests/fuzz/corpus/$t"/* "$work/corpus/" 2>/dev/null || true
  # No names of newly covered functions: finding them starts a symbolizer by fork, and a fork
  # holds the parent's sockets open for a moment, so that a socket the closer closes meanwhile stays
  # in its epoll set and is reported after its record is gone. The server itself never forks.
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -print_funcs=0
           -artifact_prefix="$work/")
  [ -f "tests/fuzz/$t.dict" ] && options+=(-dict="$top/tests/fuzz/$t.dict")
  echo "=== fuzzing $t for ${seconds} s ==="
  status=0
  # Run in the scratch directory, so that anything the run writes lands there; TMPDIR too, since a
  # run that crashes cannot remove the document root that the dispatcher's target makes there.
  (cd "$work" && TMPDIR="$work/tmp" exec "$top/build-fuzz/tests/fuzz/fuzz_$t" "${options[@]}" ${extra_options[@]+"${extra_options[@]}"} \
     "$work/corpus") >"$work/fuzz.log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/fuzz.log" || true
  if [ "$status" -ne 0 ]; then
    echo "--- $t FAILED (exit $status); the end of $work/fuzz.log:"
    tail -n 60 "$work/fuzz.log"
    ls "$work" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' | sed "s|^|    input kept: $work/|" || true
    failed+=("$t")
  else
    echo "--- $t passed"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "Fuzzing passed: ${targets[*]} (${seconds} s each)."
