#!/usr/bin/env python3
"""Load and fault run for the Quarrydock server.

Starts the server itself (fresh document root and log in a temporary folder, a free loopback
port) once per scenario, drives it hard and checks every answer byte for byte. It prints a table
of figures per scenario and a summary, and exits with status 1 when any byte was lost or wrong,
any connection failed where none may, the server crashed or hung, or its descriptors and threads
did not return to where they were.

This is not a timed test: no figure of speed is checked, every loop is bounded in count and time,
and the time bounds only catch hangs.

    python3 tests/load/load.py --program build/quarrydock --scale small
    python3 tests/load/load.py --program build/quarrydock --scale large
    python3 tests/load/load.py --program build/quarrydock --only 1 --requests 20000 --concurrency 128
    python3 tests/load/load.py --program build-win/quarrydock.exe --prefix scripts/wine-run

With --prefix (a command put before the program, such as scripts/wine-run) the Windows build runs
under Wine; the scenarios that default then are those of the hostile clients (7 to 10), and the
server's threads are counted in the Wine process of the program (/proc/PID/task).

--head-timeout and --send-stall tell the run the two bounds the program was built with (seconds,
60 by default): the request head must arrive within the first of the accept, and a send that makes
no progress for the second ends the connection. The small run in CI uses a build with both
shortened (scripts/load.sh).

Standard library only; Linux only (it reads /proc/PID/status, /proc/PID/fd and /proc/net/tcp).
"""
# This file is the entry: the command line, the counts and the order of the scenarios. The scenarios
# are in scenarios_load.py (1 to 6) and scenarios_hostile.py (7 to 10); they drive the server with the
# client engine (clients.py), watch it with monitors.py and check its answers against answers.py.
import argparse
import os
import random
import resource
import shlex
import shutil
import sys
import tempfile
import time

# The black-box harness runs the server and holds what every test of it shares.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import harness  # noqa: E402
from answers import HOST, Site  # noqa: E402
from clients import CLIENT_FD_RESERVE  # noqa: E402
from monitors import Outcome  # noqa: E402
from scenarios_hostile import scenario_devices, scenario_slow, scenario_stall, scenario_steady  # noqa: E402
from scenarios_load import (scenario_abort, scenario_fd_limit, scenario_idle, scenario_log,  # noqa: E402
                            scenario_mix, scenario_truncate)


# Counts per scale. The large counts are those of the reliability issue; the small ones run in
# about a minute or two on two cores.
SCALES = {
    "small": dict(requests=50000, concurrency=128, idle=1000, idle_requests=2000, abort_clients=400,
                  body_mib=100, fd_clients=300, truncations=6, log_writers=32, log_requests=100,
                  slow_clients=1000, stall_clients=50, stall_mib=64, device_requests=600, steady_clients=8),
    "large": dict(requests=100000, concurrency=256, idle=2000, idle_requests=2000, abort_clients=1000,
                  body_mib=100, fd_clients=300, truncations=12, log_writers=32, log_requests=250,
                  slow_clients=10000, stall_clients=50, stall_mib=64, device_requests=600, steady_clients=8),
}
# Under Wine each connection costs more; the small count is still above the C runtime's default
# limit of 512 open streams, which a server that opens the file before reading the head runs into.
WINE_SCALES = {
    "small": dict(slow_clients=600),
    "large": dict(slow_clients=1000),
}
# What each count is, and the scenario that uses it (shown by --help).
COUNT_MEANINGS = {
    "requests": (1, "requests of every kind"), "concurrency": (1, "concurrent connections"),
    "idle": (2, "idle connections held"), "idle_requests": (2, "requests of the client served meanwhile"),
    "abort_clients": (3, "clients that stop reading or reset"), "body_mib": (3, "MiB of the body they break off"),
    "fd_clients": (4, "concurrent clients under the 64-file limit"), "truncations": (5, "rounds of truncation"),
    "log_writers": (6, "concurrent writers of the log"), "log_requests": (6, "requests per writer"),
    "slow_clients": (7, "slow clients (cut to fit the open-file limit)"),
    "stall_clients": (8, "clients that never read"), "stall_mib": (8, "MiB of the body they never read"),
    "device_requests": (9, "requests for device names"),
    "steady_clients": (10, "clients that read a large body slowly but steadily"),
}
# Scenarios run by default on Linux and under Wine.
DEFAULT_SCENARIOS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]
DEFAULT_WINE_SCENARIOS = [7, 8, 9, 10]


class Run:
    """Shared state of one invocation: arguments, temporary folder, outcomes."""

    def __init__(self, args):
        self.args = args
        self.under_wine = any("wine" in os.path.basename(p) for p in args.prefix)
        self.tmp = tempfile.mkdtemp(prefix="qd-load-")
        self.outcomes = []

    def scenario_dir(self, number):
        d = os.path.join(self.tmp, "s%d" % number)
        os.makedirs(d, exist_ok=True)
        return d

    def server(self, number, nofile=None):
        d = self.scenario_dir(number)
        site = Site(os.path.join(d, "root"), random.Random(self.args.seed * 100 + number))
        srv = harness.Server(program=self.args.program, prefix=self.args.prefix, workdir=d, root=site.root,
                             interface=HOST, file_limit=nofile).start()
        if srv.server_string is None:
            srv.close()
            raise RuntimeError("no start banner on standard output: %r" % srv.stdout_text())
        srv.warm_up_records = []    # the access records of baseline_of's requests, for the log scenario
        return srv, site


SCENARIOS = {1: scenario_mix, 2: scenario_idle, 3: scenario_abort, 4: scenario_fd_limit, 5: scenario_truncate,
             6: scenario_log, 7: scenario_slow, 8: scenario_stall, 9: scenario_devices, 10: scenario_steady}


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else max(soft, need)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return soft


def main():
    scenario_lines = ["  %s" % SCENARIOS[n].__doc__.strip() for n in sorted(SCENARIOS)]
    epilog = "scenarios (by default %s on Linux, %s under Wine):\n%s" % (
        ",".join(map(str, DEFAULT_SCENARIOS)), ",".join(map(str, DEFAULT_WINE_SCENARIOS)),
        "\n".join(scenario_lines))
    p = argparse.ArgumentParser(description=__doc__, epilog=epilog,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--program", required=True, help="the quarrydock program to run")
    p.add_argument("--scale", choices=sorted(SCALES), default="small", help="the counts below (default small)")
    p.add_argument("--only", default="", help="comma-separated scenario numbers (default: as listed below)")
    p.add_argument("--seed", type=int, default=5)
    p.add_argument("--keep", action="store_true", help="keep the temporary folder (roots, logs, outputs)")
    p.add_argument("--hold", type=float, default=None, help="seconds that silent or stopped clients are held")
    p.add_argument("--prefix", default="", help="command put before the program, e.g. scripts/wine-run")
    p.add_argument("--head-timeout", type=float, default=60.0,
                   help="seconds the program allows for a request head (as built; default 60)")
    p.add_argument("--send-stall", type=float, default=60.0,
                   help="seconds without progress after which the program ends a send (as built; default 60)")
    p.add_argument("--close-grace", type=float, default=None,
                   help="seconds past a timeout by which the connection must be closed (default 15; 5 at short timeouts)")
    for name in SCALES["small"]:
        scenario, meaning = COUNT_MEANINGS[name]
        counts = "small %d, large %d" % (SCALES["small"][name], SCALES["large"][name])
        if name in WINE_SCALES["small"]:
            counts += "; under Wine small %d, large %d" % (WINE_SCALES["small"][name], WINE_SCALES["large"][name])
        p.add_argument("--" + name.replace("_", "-"), type=int, default=None,
                       help="scenario %d: %s (%s)" % (scenario, meaning, counts))
    args = p.parse_args()
    args.prefix = [os.path.abspath(x) if os.sep in x else x for x in shlex.split(args.prefix)]
    under_wine = any("wine" in os.path.basename(x) for x in args.prefix)
    counts = dict(SCALES[args.scale])
    if under_wine:
        counts.update(WINE_SCALES[args.scale])
    for name, value in counts.items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if args.close_grace is None:
        args.close_grace = 15.0 if max(args.head_timeout, args.send_stall) >= 30 else 5.0
    if args.hold is None:
        args.hold = 2.0 if args.scale == "small" else 4.0
    args.program = os.path.abspath(args.program)
    if not os.access(args.program, os.X_OK):
        print("not a program: %s" % args.program, file=sys.stderr)
        return 2
    chosen = [int(x) for x in args.only.split(",") if x.strip()] or (
        DEFAULT_WINE_SCENARIOS if under_wine else DEFAULT_SCENARIOS)

    need = max(args.idle, args.abort_clients, args.concurrency, args.fd_clients) + 200
    limit = raise_fd_limit(need)
    if limit < need:
        print("the open-file limit of this process is %d; %d are needed (raise the hard limit)" % (limit, need),
              file=sys.stderr)
        return 2
    # One descriptor per slow client: as many as the limit leaves, the scenario says how many.
    args.fd_limit = limit
    args.fd_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    args.slow_clients_asked = args.slow_clients
    args.slow_clients = max(1, min(args.slow_clients, limit - CLIENT_FD_RESERVE))

    run = Run(args)
    print("Quarrydock load and fault run: %s%s, scale %s, seed %d, scenarios %s" % (
        " ".join(args.prefix) + " " if args.prefix else "", args.program, args.scale, args.seed,
        ",".join(map(str, chosen))))
    print("timeouts expected: request head %.1f s, send stall %.1f s (closed within %.0f s past them)" % (
        args.head_timeout, args.send_stall, args.close_grace))
    print("client: %d CPUs, open-file limit %d, temporary folder %s" % (os.cpu_count() or 0, limit, run.tmp))
    t0 = time.monotonic()
    try:
        for n in chosen:
            t = time.monotonic()
            try:
                out = SCENARIOS[n](run)
            except Exception as e:  # a broken scenario is a failure, and the others still run
                out = Outcome(n, SCENARIOS[n].__doc__.split(".", 1)[1].strip())
                out.fail("scenario aborted: %s: %s" % (type(e).__name__, e))
            out.figure("scenario time", "%.1f s" % (time.monotonic() - t))
            out.print()
            run.outcomes.append(out)
    finally:
        if args.keep:
            print("\nkept %s" % run.tmp)
        else:
            shutil.rmtree(run.tmp, ignore_errors=True)

    print()
    print("Summary (%.0f s)" % (time.monotonic() - t0))
    for out in run.outcomes:
        figs = dict(out.figures)
        print("  %d %-62s %s  threads %s  memory %s" % (
            out.number, out.title[:62], "PASS" if out.passed else "FAIL (%d)" % out.failure_count,
            figs.get("server threads: baseline / peak", "-"), out.peak_memory))
    failed = [o for o in run.outcomes if not o.passed]
    print("RESULT: %s" % ("FAIL" if failed else "PASS"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
