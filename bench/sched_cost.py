#!/usr/bin/env python3
"""What each request costs the scheduler: context switches, futex calls and CPU time per request of
W1 (1 KiB, a new connection per request), for several quarrydock builds side by side.

Each build runs pinned to the server cores; ab (from the load cores) sends a fixed number of
requests at each concurrency while `perf stat -p` counts the server's context switches, futex calls
(the syscalls:sys_enter_futex tracepoint) and task clock. Rounds alternate the builds' order.

    bench/sched_cost.py NAME=BINARY [NAME=BINARY ...] [--server-cpus 0-1] [--load-cpus 2-5]
                        [--concurrency 1,16,128,512] [--requests 40000] [--rounds 3]
"""
import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from serving import free_port, wait_listening


def measure(binary, root, args, concurrency):
    port = free_port()
    proc = subprocess.Popen(["taskset", "-c", args.server_cpus, binary, "-r", root, "-p", str(port),
                             "-i", "127.0.0.1", "-nl"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, proc, 20)
        warm = ["taskset", "-c", args.load_cpus, "ab", "-q", "-n", str(max(2000, concurrency * 4)), "-c",
                str(concurrency), "-s", "30", "http://127.0.0.1:%d/1k.bin" % port]
        subprocess.run(warm, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        out = tempfile.NamedTemporaryFile(prefix="qd-perf-", delete=False)
        out.close()
        perf = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out.name, "-e",
                                 "context-switches,syscalls:sys_enter_futex,task-clock", "-p", str(proc.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        started = time.monotonic()
        ab = subprocess.run(["taskset", "-c", args.load_cpus, "ab", "-q", "-n", str(args.requests), "-c",
                             str(concurrency), "-s", "30", "http://127.0.0.1:%d/1k.bin" % port],
                            capture_output=True, text=True, check=True)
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
        rate = float(re.search(r"Requests per second:\s+([\d.]+)", ab.stdout).group(1))
        failed = int(re.search(r"Failed requests:\s+(\d+)", ab.stdout).group(1))
        n = args.requests
        return {"rate": rate, "failed": failed, "cs": counts.get("context-switches", 0) / n,
                "futex": counts.get("syscalls:sys_enter_futex", 0) / n,
                "cpu_us": counts.get("task-clock", 0) * 1000 / n, "seconds": took}
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="NAME=BINARY")
    ap.add_argument("--server-cpus", default="0-1")
    ap.add_argument("--load-cpus", default="2-5")
    ap.add_argument("--concurrency", default="1,16,128,512")
    ap.add_argument("--requests", type=int, default=40000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    levels = [int(c) for c in args.concurrency.split(",")]
    with tempfile.TemporaryDirectory(prefix="qd-sched-") as root:
        with open(os.path.join(root, "1k.bin"), "wb") as f:
            f.write(bytes(i % 251 for i in range(1024)))
        results = {}
        for r in range(args.rounds):
            for c in levels:
                order = builds if (r + levels.index(c)) % 2 == 0 else builds[::-1]
                for name, binary in order:
                    m = measure(binary, root, args, c)
                    results.setdefault((name, c), []).append(m)
                    print("round %d c=%d %-10s %8.0f req/s  %.3f cs/req  %.3f futex/req  %.1f us CPU/req  failed %d"
                          % (r + 1, c, name, m["rate"], m["cs"], m["futex"], m["cpu_us"], m["failed"]), flush=True)
    print()
    print("servers on cores %s, ab on cores %s, %d requests per run, median (min-max) of %d rounds"
          % (args.server_cpus, args.load_cpus, args.requests, args.rounds))
    print("| c | build | req/s | context switches / req | futex calls / req | CPU us / req |")
    print("|---|---|---|---|---|---|")
    for c in levels:
        for name, _ in builds:
            ms = results[(name, c)]

            def cell(key, fmt):
                v = [m[key] for m in ms]
                return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(v), min(v), max(v))
            print("| %d | %s | %s | %s | %s | %s |" % (c, name, cell("rate", "%.0f"), cell("cs", "%.3f"),
                                                    cell("futex", "%.3f"), cell("cpu_us", "%.1f")))


if __name__ == "__main__":
    sys.exit(main())
