#!/bin/sh
# Runs the benchmark of quarrydock against nginx, lighttpd and the ceiling program; see bench.py --help.
exec python3 "$(dirname "$0")/bench.py" "$@"
