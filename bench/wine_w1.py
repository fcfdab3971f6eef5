#!/usr/bin/env python3
"""W1 under Wine: 1 KiB requests, one connection each, to two builds of quarrydock.exe side by side.

Wine's absolute rates say little about Windows; the ratio of two builds measured in the same run
does. Each round runs every concurrency against both programs in alternating order; the table gives
the medians of the rounds, their spread (min-max) and the ratio of the second program to the first.

    bench/wine_w1.py BEFORE.exe AFTER.exe [--rounds 3] [--seconds 3] [--concurrency 16,128]
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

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


def ab_rate(port, concurrency, seconds):
    out = subprocess.run(["ab", "-q", "-r", "-t", str(seconds), "-n", "2000000", "-c", str(concurrency),
                          "http://127.0.0.1:%d/1k.txt" % port], capture_output=True, text=True,
                         timeout=seconds + 120).stdout
    rate = re.search(r"Requests per second:\s+([\d.]+)", out)
    failed = re.search(r"Failed requests:\s+(\d+)", out)
    if rate is None:
        raise RuntimeError("ab printed no rate:\n" + out)
    return float(rate.group(1)), int(failed.group(1)) if failed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--concurrency", default="16,128")
    args = ap.parse_args()
    levels = [int(c) for c in args.concurrency.split(",")]
    programs = [("before", os.path.abspath(args.before)), ("after", os.path.abspath(args.after))]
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
                    order = programs if (rnd + c) % 2 == 0 else programs[::-1]
                    for name, _ in order:
                        rate, failed = ab_rate(ports[name], c, args.seconds)
                        rates[(name, c)].append(rate)
                        failures += failed
        finally:
            for proc in procs.values():
                stop(proc)
    print("W1 under Wine (1 KiB, a connection per request), %d rounds of %d s" % (args.rounds, args.seconds))
    print("%-6s %-24s %-24s %s" % ("c", "before req/s (min-max)", "after req/s (min-max)", "after/before"))
    for c in levels:
        b, a = rates[("before", c)], rates[("after", c)]
        print("%-6d %-24s %-24s %.2f" % (c, "%.0f (%.0f-%.0f)" % (statistics.median(b), min(b), max(b)),
                                         "%.0f (%.0f-%.0f)" % (statistics.median(a), min(a), max(a)),
                                         statistics.median(a) / statistics.median(b)))
    print("failed requests in all: %d" % failures)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
