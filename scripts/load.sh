#!/usr/bin/env bash
# Load and fault run with small counts against the plain build (build/quarrydock).
# Prints a table of figures per scenario; exits non-zero on a lost or wrong byte or a failed check.
# For the large counts: python3 tests/load/load.py --program build/quarrydock --scale large
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 tests/load/load.py --program build/quarrydock --scale small "$@"
