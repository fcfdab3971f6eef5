#!/usr/bin/env python3
"""Where a server's CPU time for one W1 request goes (1 KiB, a new connection per request), by system
call, for quarrydock builds and nginx side by side: what holds the rate at concurrency 1, where each
request waits for the one before it.

Each server runs pinned to the server cores; ab (from the load cores) sends a fixed number of
requests while `perf record -g -p` samples the server's threads. Every sample is put under the
system call it was taken in (the outermost sys_* frame of its stack, else the C library's wrapper
that made it), or under "user space" or "kernel, outside a call" (interrupts, faults). Within a
call, a sample whose stack holds a wake-up (try_to_wake_up, __wake_up, a socket's wake of its
reader...) counts as waking another task (at concurrency 1: the client, told of the answer), one
whose stack holds __schedule as the server thread's own switch (its sleep until the next connection
and its wake). The figures are microseconds of server CPU per request, summed over the rounds'
samples and divided by their requests; rounds alternate the servers' order. The sampling itself
slows every server alike, so the rates run below those of bench/run.sh. perf follows the threads
that exist as it starts: a short run before each sampled one starts those the load needs.

    bench/chain_cost.py NAME=BINARY [NAME=BINARY ...] [--server-cpus 2-3] [--load-cpus 4-7]
                        [--concurrency 1] [--requests 20000] [--rounds 3] [--peers nginx] [--top 12]
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import bench
import sched_cost

CALL_FRAME = re.compile(r"^(?:__x64_sys_|__se_sys_|__do_sys_|__ia32_sys_)(\w+)$")
# The wake-ups, and the socket callbacks that wake a reader or writer (their wake-up is inlined).
WAKE_FRAMES = {"try_to_wake_up", "__wake_up", "__wake_up_common", "__wake_up_common_lock",
               "__wake_up_sync_key", "wake_up_q", "sock_def_readable", "sock_def_wakeup",
               "sock_def_write_space", "ep_poll_callback"}
SWITCH_FRAMES = {"__schedule", "schedule", "schedule_hrtimeout_range_clock"}
USER = "user space"
OUTSIDE = "kernel, outside a call"


def in_kernel(dso):
    """Whether a frame of this dso is the kernel's: the kernel's image or one of its modules."""
    return dso.startswith("[") and dso not in ("[vdso]", "[vsyscall]", "[unknown]")


def classify(frames):
    """(the call, waking, switching) of one sample; frames run from the leaf to the root as
    (symbol, dso) pairs."""
    if not frames:
        return OUTSIDE, False, False
    if not in_kernel(frames[0][1]):
        return USER, False, False
    call = None
    wrapper = None
    for sym, dso in frames:
        m = CALL_FRAME.match(sym)
        if m:
            call = m.group(1)
        elif not in_kernel(dso) and wrapper is None:
            wrapper = sym
    # Where the kernel's entry frame of the call is missing from the stack, the C library's wrapper
    # just outside the kernel names it (__GI___writev: writev).
    if call is None:
        call = re.sub(r"^(?:__GI_)?_*(?:libc_)?", "", wrapper) if wrapper and wrapper != "[unknown]" else OUTSIDE
    syms = {sym for sym, _ in frames}
    return call, bool(syms & WAKE_FRAMES), bool(syms & SWITCH_FRAMES)


def samples(data):
    """Yields (period in ns, frames) for each sample of the perf.data file `data`."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "period,ip,sym,dso"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, errors="replace").stdout
    period = None
    frames = []
    for line in out.splitlines() + [""]:
        if not line.strip():
            if period is not None:
                yield period, frames
            period, frames = None, []
        elif not line.startswith("\t") and period is None:
            period = int(line.split()[0])
        else:
            parts = line.strip().split(None, 1)
            rest = parts[1] if len(parts) > 1 else ""
            m = re.match(r"(.*?) \((.*)\)$", rest)
            frames.append((m.group(1), m.group(2)) if m else (rest, ""))


def record(server, args, workdir):
    """Samples the server through one ab run: (req/s, failed answers, {call: [ns, waking ns, switching ns]})."""
    url = server.url(bench.SMALL_FILE)
    sched_cost.run_ab(url, args.concurrency, max(2000, args.concurrency * 4), args)
    data = os.path.join(workdir, "perf-%s.data" % server.name)
    perf = subprocess.Popen(["perf", "record", "-q", "-g", "-o", data, "-p",
                             ",".join(str(p) for p in server.pids())],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    rate, failed = sched_cost.run_ab(url, args.concurrency, args.requests, args)
    perf.send_signal(signal.SIGINT)
    perf.wait(60)
    calls = {}
    for period, frames in samples(data):
        call, waking, switching = classify(frames)
        cost = calls.setdefault(call, [0, 0, 0])
        cost[0] += period
        cost[1] += period if waking else 0
        cost[2] += period if switching else 0
    os.unlink(data)
    return rate, failed, calls


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="NAME=BINARY")
    ap.add_argument("--server-cpus", default="2-3")
    ap.add_argument("--load-cpus", default="4-7")
    ap.add_argument("--concurrency", type=int, default=1)
    ap.add_argument("--requests", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--peers", default="nginx", help="peers measured beside the builds: nginx, ceiling")
    ap.add_argument("--ab-procs", type=int, default=1, help="ab processes a run is spread over")
    ap.add_argument("--top", type=int, default=12, help="calls shown per server, the costliest first")
    args = ap.parse_args()
    builds, peers = sched_cost.lineup(args)
    if shutil.which("perf") is None:
        sys.exit("perf is needed (package linux-perf)")
    workdir = tempfile.mkdtemp(prefix="qd-chain-")
    servers = []
    rates = {}
    costs = {}
    try:
        sched_cost.start_lineup(builds, peers, workdir, args, servers)
        for r in range(args.rounds):
            order = servers if r % 2 == 0 else servers[::-1]
            for server in order:
                rate, failed, calls = record(server, args, workdir)
                rates.setdefault(server.name, []).append(rate)
                total = costs.setdefault(server.name, {})
                for call, cost in calls.items():
                    into = total.setdefault(call, [0, 0, 0])
                    for i in range(3):
                        into[i] += cost[i]
                print("round %d %-10s %8.0f req/s  %.1f us CPU/req  failed %d" % (
                    r + 1, server.name, rate, sum(c[0] for c in calls.values()) / 1000 / args.requests, failed),
                    flush=True)
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    n = args.requests * args.rounds
    print()
    print("servers on cores %s, ab on cores %s, concurrency %d, %d requests per round, %d rounds; "
          "us of server CPU per request, from perf's samples" % (args.server_cpus, args.load_cpus,
                                                                 args.concurrency, args.requests, args.rounds))
    for server in servers:
        calls = costs[server.name]
        whole = sum(c[0] for c in calls.values()) / 1000 / n
        print()
        print("%s: %.0f req/s (median; rounds %.0f-%.0f), %.1f us CPU per request" % (
            server.name, statistics.median(rates[server.name]), min(rates[server.name]),
            max(rates[server.name]), whole))
        print("| where | us / req | share | of it waking another task | of it the thread's own switch |")
        print("|---|---|---|---|---|")
        ranked = sorted(calls.items(), key=lambda kv: -kv[1][0])
        shown = ranked[:args.top]
        for call, (ns, waking, switching) in shown:
            print("| %s | %.1f | %.0f %% | %.1f | %.1f |" % (call, ns / 1000 / n, 100.0 * ns / 1000 / n / whole,
                                                          waking / 1000 / n, switching / 1000 / n))
        rest = sum(c[0] for _, c in ranked[args.top:]) / 1000 / n
        if rest > 0:
            print("| the other %d | %.1f | %.0f %% | | |" % (len(ranked) - len(shown), rest, 100.0 * rest / whole))


if __name__ == "__main__":
    sys.exit(main())
