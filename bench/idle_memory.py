#!/usr/bin/env python3
"""What an idle connection costs the server in memory: prints figures, checks nothing.

    bench/idle_memory.py --program main=OLD.exe --program branch=NEW.exe --prefix scripts/wine-run
    bench/idle_memory.py --program build/quarrydock

Each program in turn is started on a free loopback port with a small generated root and no log;
N connections (default 500) are opened, each holding the partial request
"GET /index.html HTTP/1.1\\r\\nX"; once the server runs a thread per connection, its
/proc/PID/status and /proc/PID/maps are read again. Printed per connection: the growth of VmRSS
(pages in memory), of VmSize (address space, reserved included) and of the address space that is
accessible (mappings that may be read, written or run, which is what Wine has committed; reserved
Windows memory is mapped without access). The program must keep the PID it is started with (Wine's
loader does; scripts/wine-run execs it). Linux only (/proc).
"""
import argparse
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PARTIAL = b"GET /index.html HTTP/1.1\r\nX"
START_TIMEOUT = 30.0
SETTLE_TIMEOUT = 120.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_fields(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            parts = value.split()
            if parts and parts[0].isdigit():
                fields[name] = int(parts[0])
    return fields


def accessible_kib(pid):
    total = 0
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2 or parts[1][:3] == "---":
                continue
            low, high = (int(x, 16) for x in parts[0].split("-"))
            total += high - low
    return total // 1024


def snapshot(pid):
    s = status_fields(pid)
    return {"threads": s.get("Threads", 0), "rss": s.get("VmRSS", 0), "size": s.get("VmSize", 0),
            "accessible": accessible_kib(pid)}


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def get_index(port):
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(b"GET /index.html HTTP/1.1\r\n\r\n")
        data = b""
        for _ in range(1000):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.split(b" ", 2)[1] if data.startswith(b"HTTP/1.1 ") else b"none"


def measure(label, program, prefix, count, root):
    port = free_port()
    cmd = prefix + [program, "-p", str(port), "-i", "127.0.0.1", "-r", root, "-nl"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = bytearray()
    listening = threading.Event()

    def pump():
        for chunk in iter(lambda: proc.stdout.read1(4096), b""):
            out.extend(chunk)
            if b"--- Listening on port" in out:
                listening.set()

    threading.Thread(target=pump, daemon=True).start()
    socks = []
    try:
        if not listening.wait(START_TIMEOUT):
            raise RuntimeError("%s did not start: %r" % (label, bytes(out)))
        # One answered request first, so that what a first request sets up is in the baseline.
        first = get_index(port)
        time.sleep(1.0)
        before = snapshot(proc.pid)
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=15)
            s.sendall(PARTIAL)
            socks.append(s)
        settled = wait_for(lambda: snapshot(proc.pid)["threads"] >= before["threads"] + count,
                           SETTLE_TIMEOUT)
        time.sleep(1.0)
        after = snapshot(proc.pid)
        # The server must still answer beside the idle connections.
        beside = get_index(port)
    finally:
        for s in socks:
            s.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(30)
    return {"label": label, "before": before, "after": after, "settled": settled, "first": first,
            "beside": beside}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", action="append", required=True,
                        help="LABEL=PATH or PATH; repeat to compare programs in one run")
    parser.add_argument("--prefix", default="", help="command put before each program, e.g. scripts/wine-run")
    parser.add_argument("--connections", type=int, default=500)
    args = parser.parse_args()
    prefix = shlex.split(args.prefix)
    if prefix:
        prefix[0] = os.path.abspath(prefix[0]) if os.path.exists(prefix[0]) else prefix[0]

    with tempfile.TemporaryDirectory(prefix="qd-idle-") as root:
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(b"<html>idle</html>\n")
        results = []
        for named in args.program:
            label, _, path = named.rpartition("=")
            results.append(measure(label or path, os.path.abspath(path), prefix, args.connections, root))

    n = args.connections
    print("%d idle connections, each holding %r" % (n, PARTIAL))
    head = "%-10s %8s %8s | %10s %10s %8s | %10s %10s %8s | %10s %10s %8s | %s"
    print(head % ("program", "threads", "", "VmRSS KiB", "", "per conn", "VmSize KiB", "", "per conn",
                  "access KiB", "", "per conn", "answers"))
    print(head % ("", "before", "after", "before", "after", "KiB", "before", "after", "KiB",
                  "before", "after", "KiB", "first/beside"))
    for r in results:
        b, a = r["before"], r["after"]
        print("%-10s %8d %8d | %10d %10d %8.1f | %10d %10d %8.1f | %10d %10d %8.1f | %s/%s%s" % (
            r["label"], b["threads"], a["threads"],
            b["rss"], a["rss"], (a["rss"] - b["rss"]) / n,
            b["size"], a["size"], (a["size"] - b["size"]) / n,
            b["accessible"], a["accessible"], (a["accessible"] - b["accessible"]) / n,
            r["first"].decode(), r["beside"].decode(),
            "" if r["settled"] else "  (not every connection got its thread)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
