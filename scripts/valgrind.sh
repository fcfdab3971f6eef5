#!/usr/bin/env bash
# Runs the black-box suites for files, listings, path safety and the log against the server under
# valgrind's memcheck: a few hundred requests of every kind. Any leak or invalid access makes
# valgrind end the server with status 99, which the suites' stop checks report as a failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$top/build/quarrydock}
memcheck="valgrind -q --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect"
memcheck+=" --errors-for-leak-kinds=definite,indirect"
python3 "$top/tests/blackbox/run.py" --program "$program" --prefix "$memcheck" \
  test_files test_listing test_traversal test_log
