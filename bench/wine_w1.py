#!/usr/bin/env python3
"""W1 under Wine: 1 KiB requests, one connection each, to builds of quarrydock.exe side by side.

Wine's absolute rates say little about Windows; the ratio of two builds measured in the same run
does. Each round runs every concurrency against every program, in an order that turns from round to
round; the table gives the medians of the rounds, their spread (min-max), the ratio of each
program's median to the first's, and the median (min-max) of the ratios within each round: on a
machine shared with other work, the programs measured one after another in a round see about the
same load, so that the ratio within a round varies less than the rates do.

    bench/wine_w1.py BEFORE.exe AFTER.exe [MORE.exe...] [--rounds 3] [--seconds 3]
                     [--concurrency 16,128] [--load-cores 10-11]

Pin the servers by running the script under taskset (Wine's server process, started by the first
program, takes the same cores); --load-cores pins the load generator apart from them. The programs
run through scripts/wine-run, in the Wine prefix it names: build-win/wineprefix, which
scripts/test-windows.sh makes, unless WINEPREFIX names another.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

from serving import free_port, wait_listening

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE_RUN = os.path.join(TOP, "scripts", "wine-run")


def start(exe, root, port, log):
    proc = subprocess.Popen([WINE_RUN, exe, "-p", str(port), "-r", root, "-l", log],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    wait_listening(port, proc, 60)
    return proc


def stop(proc):
    proc.send_signal(2)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


def ab_rate(port, concurrency, seconds, load_cores):
    pin = ["taskset", "-c", load_cores] if load_cores else []
    out = subprocess.run(pin + ["ab", "-q", "-r", "-t", str(seconds), "-n", "2000000", "-c", str(concurrency),
                          "http://127.0.0.1:%d/1k.txt" % port], capture_output=True, text=True,
                         timeout=seconds + 120).stdout
    rate = re.search(r"Requests per second:\s+([\d.]+)", out)
    failed = re.search(r"Failed requests:\s+(\d+)", out)
    if rate is None:
        raise RuntimeError("ab printed no rate:\n" + out)
    return float(rate.group(1)), int(failed.group(1)) if failed else 0


def wine_prefix():
    """The Wine prefix scripts/wine-run will use."""
    return os.environ.get("WINEPREFIX") or os.path.join(TOP, "build-win", "wineprefix")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("before")
    ap.add_argument("after", nargs="+")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--concurrency", default="16,128")
    ap.add_argument("--load-cores", default="", help="cores for the load generator (taskset list)")
    args = ap.parse_args()
    levels = [int(c) for c in args.concurrency.split(",")]
    # Without a prefix Wine cannot start, and each program would only be seen to end at its start.
    prefix = wine_prefix()
    if not os.path.isfile(os.path.join(prefix, "system.reg")):
        print("wine_w1.py: no Wine prefix in %s: run scripts/test-windows.sh once (it makes "
              "build-win/wineprefix), or set WINEPREFIX to a prefix that exists" % prefix, file=sys.stderr)
        return 2
    programs = [("before", os.path.abspath(args.before))]
    programs += [("after%d" % (i + 1) if len(args.after) > 1 else "after", os.path.abspath(exe))
                 for i, exe in enumerate(args.after)]
    with tempfile.TemporaryDirectory(prefix="qd-wine-w1-") as tmp:
        root = os.path.join(tmp, "root")
        os.mkdir(root)
        with open(os.path.join(root, "1k.txt"), "wb") as f:
            f.write(b"x" * 1024)
        ports = {name: free_port() for name, _ in programs}
        procs = {name: start(exe, root, ports[name], os.path.join(tmp, name + ".log")) for name, exe in programs}
        rates = {(name, c): [] for name, _ in programs for c in levels}
        failures = 0
        try:
            for rnd in range(args.rounds):
                for c in levels:
                    turn = (rnd + c) % len(programs)
                    order = programs[turn:] + programs[:turn]
                    for name, _ in order:
                        rate, failed = ab_rate(ports[name], c, args.seconds, args.load_cores)
                        rates[(name, c)].append(rate)
                        failures += failed
        finally:
            for proc in procs.values():
                stop(proc)
    print("W1 under Wine (1 KiB, a connection per request), %d rounds of %d s" % (args.rounds, args.seconds))
    for name, exe in programs:
        print("  %-7s %s" % (name, exe))
    print("%-6s %-8s %-24s %-16s %s" % ("c", "program", "req/s median (min-max)", "ratio to before",
                                         "ratio in each round: median (min-max)"))
    for c in levels:
        base = statistics.median(rates[("before", c)])
        for name, _ in programs:
            r = rates[(name, c)]
            within = [rate / before for rate, before in zip(r, rates[("before", c)])]
            print("%-6d %-8s %-24s %-16s %.2f (%.2f-%.2f)" % (
                c, name, "%.0f (%.0f-%.0f)" % (statistics.median(r), min(r), max(r)),
                "%.2f" % (statistics.median(r) / base), statistics.median(within), min(within), max(within)))
    print("failed requests in all: %d" % failures)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
