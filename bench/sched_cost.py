#!/usr/bin/env python3
"""What each request costs the scheduler: context switches, futex calls, system calls and CPU time per
request of W1 (1 KiB, a new connection per request), for several quarrydock builds side by side, and
for nginx (as many workers as server cores) and the ceiling program beside them (--peers).

Each server runs pinned to the server cores; ab (from the load cores, spread over --ab-procs
processes) sends a fixed number of requests at each concurrency while `perf stat -p` counts the
server's context switches, futex calls (the syscalls:sys_enter_futex tracepoint), system calls
(raw_syscalls:sys_enter) and task clock. Rounds alternate the servers' order; the ratio column is each
round's rate over nginx's in the same round.

    bench/sched_cost.py NAME=BINARY [NAME=BINARY ...] [--server-cpus 0-1] [--load-cpus 2-5]
                        [--concurrency 1,16,128,512] [--requests 40000] [--rounds 3]
                        [--peers nginx,ceiling] [--ab-procs 1]
"""
import argparse
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import bench
from serving import free_port


EVENTS = "context-switches,syscalls:sys_enter_futex,raw_syscalls:sys_enter,task-clock"


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus |= set(range(int(low), int(high or low) + 1))
    return cpus


def start_server(name, binary, root, workdir, args):
    """The server `name` (a quarrydock build, or the peer nginx or ceiling) started on the server cores."""
    port = free_port()
    if name == "nginx":
        server = bench.nginx_server(workdir, root, port, len(cpu_list(args.server_cpus)))
    elif name == "ceiling":
        server = bench.ceiling_server(binary, workdir, port)
    else:
        # With its access log, as nginx writes one.
        server = bench.quarrydock_server(binary, workdir, root, port, name)
    server.cpus = cpu_list(args.server_cpus)
    server.start()
    return server


def lineup(args):
    """The builds (NAME, BINARY) and the peers that args ask for; exits on a peer it does not know."""
    builds = [b.split("=", 1) for b in args.builds]
    peers = [p for p in args.peers.split(",") if p]
    for p in peers:
        if p not in ("nginx", "ceiling"):
            sys.exit("--peers takes nginx and ceiling")
    return builds, peers


def start_lineup(builds, peers, workdir, args, servers):
    """Makes the document root (the 1 KiB file) in workdir and starts every build, then every peer,
    adding each to `servers` as it starts, so that the caller stops those started when one fails.
    The servers inherit this process's descriptor limit, raised to its hard limit for c512."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    root = os.path.join(workdir, "root")
    os.makedirs(root)
    with open(os.path.join(root, bench.SMALL_FILE), "wb") as f:
        f.write(bytes(i % 251 for i in range(1024)))
    for name, binary in builds:
        servers.append(start_server(name, binary, root, workdir, args))
    for p in peers:
        binary = bench.build_ceiling(workdir) if p == "ceiling" else None
        servers.append(start_server(p, binary, root, workdir, args))


def run_ab(url, concurrency, requests, args):
    """ab spread over up to --ab-procs processes: the summed rate and failed (or non-2xx) answers."""
    procs = max(1, min(args.ab_procs, concurrency))
    runs = [subprocess.Popen(["taskset", "-c", args.load_cpus, "ab", "-q", "-n", str(max(1, requests // procs)),
                              "-c", str(c), "-s", "30", url], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True)
            for c in bench.split_concurrency(concurrency, procs)]
    rate = 0.0
    failed = 0
    for run in runs:
        out = run.communicate()[0]
        rate += float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))
        failed += int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
        non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out)
        failed += int(non2xx.group(1)) if non2xx else 0
    return rate, failed


def measure(server, args, concurrency):
    url = server.url(bench.SMALL_FILE)
    run_ab(url, concurrency, max(2000, concurrency * 4), args)
    out = tempfile.NamedTemporaryFile(prefix="qd-perf-", delete=False)
    out.close()
    perf = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out.name, "-e", EVENTS, "-p",
                             ",".join(str(p) for p in server.pids())],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    started = time.monotonic()
    rate, failed = run_ab(url, concurrency, args.requests, args)
    took = time.monotonic() - started
    perf.send_signal(signal.SIGINT)
    perf.wait(20)
    counts = {}
    with open(out.name) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[0] and parts[0][0].isdigit():
                counts[parts[2]] = float(parts[0])
    os.unlink(out.name)
    n = args.requests
    return {"rate": rate, "failed": failed, "cs": counts.get("context-switches", 0) / n,
            "futex": counts.get("syscalls:sys_enter_futex", 0) / n,
            "syscalls": counts.get("raw_syscalls:sys_enter", 0) / n,
            "cpu_us": counts.get("task-clock", 0) * 1000 / n, "seconds": took}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="NAME=BINARY")
    ap.add_argument("--server-cpus", default="0-1")
    ap.add_argument("--load-cpus", default="2-5")
    ap.add_argument("--concurrency", default="1,16,128,512")
    ap.add_argument("--requests", type=int, default=40000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peers", default="", help="peers measured beside the builds: nginx, ceiling")
    ap.add_argument("--ab-procs", type=int, default=1, help="ab processes a run is spread over")
    args = ap.parse_args()
    builds, peers = lineup(args)
    levels = [int(c) for c in args.concurrency.split(",")]
    workdir = tempfile.mkdtemp(prefix="qd-sched-")
    servers = []
    try:
        start_lineup(builds, peers, workdir, args, servers)
        names = [s.name for s in servers]
        results = {}
        for r in range(args.rounds):
            for c in levels:
                order = servers if (r + levels.index(c)) % 2 == 0 else servers[::-1]
                for server in order:
                    m = measure(server, args, c)
                    results.setdefault((server.name, c), []).append(m)
                    print("round %d c=%d %-10s %8.0f req/s  %.3f cs/req  %.3f futex/req  %.2f syscalls/req  "
                          "%.1f us CPU/req  failed %d" % (r + 1, c, server.name, m["rate"], m["cs"], m["futex"],
                                                           m["syscalls"], m["cpu_us"], m["failed"]), flush=True)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print()
    print("servers on cores %s, ab on cores %s (%d process(es)), %d requests per run, median (min-max) of %d rounds"
          % (args.server_cpus, args.load_cpus, args.ab_procs, args.requests, args.rounds))
    print("| c | server | req/s | x nginx | context switches / req | futex calls / req | syscalls / req | CPU us / req |")
    print("|---|---|---|---|---|---|---|---|")
    for c in levels:
        for name in names:
            ms = results[(name, c)]

            def cell(values, fmt):
                return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(values), min(values), max(values))
            ratio = "-"
            if "nginx" in peers:
                ratio = cell([m["rate"] / n["rate"] for m, n in zip(ms, results[("nginx", c)])], "%.2f")
            print("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
                c, name, cell([m["rate"] for m in ms], "%.0f"), ratio, cell([m["cs"] for m in ms], "%.3f"),
                cell([m["futex"] for m in ms], "%.3f"), cell([m["syscalls"] for m in ms], "%.2f"),
                cell([m["cpu_us"] for m in ms], "%.1f")))


if __name__ == "__main__":
    sys.exit(main())
