"""What the load run watches and reports: the server's threads, descriptors and memory sampled
while a scenario runs (Monitor), their baseline and their return to it, the server's clean stop, its
open-file limit and the loopback TCP table, and the outcome of a scenario with its figures and
failures (Outcome).

Part of the load run (load.py).
"""
import collections
import re
import socket
import sys
import threading
import time

from answers import HOST, request_bytes
from clients import IO_TIMEOUT


SETTLE_TIMEOUT = 40.0  # descriptors and threads back to the baseline (a closing connection waits
                       # up to 10 s for its peer)
SAMPLE_INTERVAL = 0.02
PARK_S = 3.0           # how long the server keeps a thread whose connection has ended for the next one


def fmt_mib(kib):
    return "%.1f MiB" % (kib / 1024.0) if kib is not None else "-"


class Outcome:
    """The figures and failures of one scenario."""

    MAX_DETAILS = 12

    def __init__(self, number, title):
        self.number = number
        self.title = title
        self.figures = []       # (label, value) in order
        self.failures = []      # texts, the first MAX_DETAILS of each kind kept
        self.failure_count = 0
        self.peak_memory = "-"

    def figure(self, label, value):
        self.figures.append((label, value))

    def fail(self, text):
        self.failure_count += 1
        if len(self.failures) < self.MAX_DETAILS:
            self.failures.append(text)

    def fail_more(self, count):
        """Failures whose details were not kept."""
        self.failure_count += max(0, count)

    def check(self, condition, text):
        if not condition:
            self.fail(text)
        return condition

    @property
    def passed(self):
        return self.failure_count == 0

    def print(self):
        print()
        print("Scenario %d: %s — %s" % (self.number, self.title, "PASS" if self.passed else "FAIL"))
        width = max([len(l) for l, _ in self.figures] + [10])
        print("  " + "-" * (width + 40))
        for label, value in self.figures:
            print("  %-*s  %s" % (width, label, value))
        print("  " + "-" * (width + 40))
        if self.failure_count:
            print("  %d failure(s):" % self.failure_count)
            for text in self.failures:
                print("    - " + text)
            if self.failure_count > len(self.failures):
                print("    - ... and %d more" % (self.failure_count - len(self.failures)))
        sys.stdout.flush()


class Monitor:
    """Samples the server's threads, descriptors and resident memory while a scenario runs."""

    def __init__(self, server):
        self.server = server
        self.peak_threads = 0
        self.peak_fds = 0
        self.peak_rss = 0
        self.hwm = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        self.sample()

    def sample(self):
        st = self.server.proc_status()
        if st is None:
            return
        self.peak_threads = max(self.peak_threads, st.get("Threads", 0))
        self.peak_rss = max(self.peak_rss, st.get("VmRSS", 0))
        self.hwm = st.get("VmHWM", self.hwm)
        fds = self.server.fds()
        if fds is not None:
            self.peak_fds = max(self.peak_fds, fds)

    def _run(self):
        while not self._stop.wait(SAMPLE_INTERVAL):
            self.sample()


def settle(server, baseline, timeout=SETTLE_TIMEOUT):
    """Waits until descriptors and threads are back at the baseline: (ok, seconds, last counts)."""
    start = time.monotonic()
    last = server.counts()
    while time.monotonic() - start < timeout:
        last = server.counts()
        if last == baseline:
            return True, time.monotonic() - start, last
        if not server.alive():
            break
        time.sleep(0.05)
    return False, time.monotonic() - start, last


def baseline_of(server):
    """The counts of the idle server after one answered request, once they hold still.

    The warm-up request lets a runtime start what it starts with the first thread (the thread
    sanitizer, for one, adds a background thread then), so that it is part of the baseline; the
    thread that answered it is let go (it stays parked for PARK_S) before the counts are taken:
    its end is waited for, as the drop of the thread count below the count with it parked.
    """
    before = server.counts()[1]
    with socket.create_connection((HOST, server.port), timeout=IO_TIMEOUT) as s:
        # Its access record, for the scenario that counts them.
        server.warm_up_records.append('"127.0.0.1:%d" / ; 201 Created : text/html' % s.getsockname()[1])
        s.sendall(request_bytes("GET", "/"))
        while s.recv(65536):
            pass
    with_parked = server.counts()[1]
    if before is not None and with_parked is not None and with_parked > before:
        deadline = time.monotonic() + PARK_S + SETTLE_TIMEOUT
        while time.monotonic() < deadline and server.alive():
            now = server.counts()[1]
            if now is not None and now < with_parked:
                break
            time.sleep(0.05)
    else:
        # No thread to see end (the count did not rise): its park time is let pass instead.
        time.sleep(PARK_S + 0.5)
    last, same = None, 0
    deadline = time.monotonic() + SETTLE_TIMEOUT
    while time.monotonic() < deadline:
        now = server.counts()
        same = same + 1 if now == last else 0
        if same >= 4:
            break
        last = now
        time.sleep(0.1)
    return last


def common_figures(out, server, monitor, baseline):
    out.figure("server threads: baseline / peak", "%s / %d" % (baseline[1], monitor.peak_threads))
    out.figure("server descriptors: baseline / peak", "%s / %d" % (baseline[0], monitor.peak_fds))
    # VmHWM is kept up to date lazily, so a sampled VmRSS can briefly stand above it.
    peak = max(monitor.peak_rss, monitor.hwm or 0)
    out.figure("server peak resident memory (VmHWM %s, VmRSS up to %s)" % (
        fmt_mib(monitor.hwm), fmt_mib(monitor.peak_rss)), fmt_mib(peak))
    out.peak_memory = fmt_mib(peak)


def check_return(out, server, baseline, what="after the load"):
    ok, seconds, last = settle(server, baseline)
    out.figure("descriptors, threads back at baseline " + what,
               "yes, after %.1f s" % seconds if ok else "NO: %s / %s after %.0f s" % (last[0], last[1], seconds))
    if not ok:
        held = collections.Counter(re.sub(r"\[\d+\]", "", t) for t in server.fd_targets())
        out.fail("%s the server holds %s descriptors and %s threads, baseline %s / %s (descriptors: %s)" % (
            what, last[0], last[1], baseline[0], baseline[1],
            ", ".join("%s x%d" % kv for kv in held.most_common(6))))
    return ok


def finish_server(out, server):
    """The server must still run, stop on SIGINT with status 0 and write its closing line."""
    alive = server.alive()
    out.check(alive, "the server was not running at the end (exit status %s; stderr %r)" % (
        server.proc.returncode, server.stderr_console()[-500:]))
    status = server.stop_status()
    out.figure("server exit status after SIGINT", "%s" % status if status is not None else "did not stop, killed")
    if alive:
        out.check(status == 0, "the server did not stop cleanly on SIGINT: status %s" % status)
        log = server.log_bytes().decode("utf-8", "replace")
        out.check(log.rstrip("\r\n").endswith("terminated cleanly ---"),
                  "the log does not end with the termination line: %r" % log[-200:])
    err = [l for l in server.stderr_console().splitlines() if l.strip()]
    if err:
        kinds = collections.Counter(re.sub(r"\d+", "N", l) for l in err)
        out.figure("server standard error lines", "%d (%s)" % (len(err), ", ".join(
            "%r x%d" % kv for kv in kinds.most_common(4))))
        bad = [l for l in err if not re.match(r"^recv\(\) failed: error \d+$", l)]
        out.check(not bad, "unexpected standard error output: %r" % bad[:5])
EARLY_SLACK = 0.5             # a timeout may end this much before its bound (the clocks' steps)


def server_limit(server):
    """The server's open-file limit (soft) from /proc/PID/limits, or None."""
    try:
        with open("/proc/%d/limits" % server.pid) as f:
            m = re.search(r"^Max open files\s+(\d+)\s+(\d+)", f.read(), re.M)
        return int(m.group(1)) if m else None
    except OSError:
        return None


def spread(values, unit="s"):
    """min / median / max of a list, as text."""
    if not values:
        return "-"
    values = sorted(values)
    return "%.2f / %.2f / %.2f %s" % (values[0], values[len(values) // 2], values[-1], unit)


def listen_overflows():
    """The system's count of connections that found a listen queue full (TcpExt ListenOverflows in
    /proc/net/netstat), or None where it cannot be read. Each such connect lost its SYN and tries
    again after a second or more."""
    try:
        with open("/proc/net/netstat") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for names, values in zip(lines, lines[1:]):
        if names.startswith("TcpExt:") and values.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], values.split()[1:]))
            return int(table["ListenOverflows"]) if "ListenOverflows" in table else None
    return None


def tcp_table(port):
    """The loopback TCP sockets with one end at port: {(local port, remote port): (state, tx, rx, inode)}."""
    table = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            local = int(parts[1].rsplit(":", 1)[1], 16)
            remote = int(parts[2].rsplit(":", 1)[1], 16)
            if port not in (local, remote):
                continue
            tx, rx = parts[4].split(":")
            table[(local, remote)] = (int(parts[3], 16), int(tx, 16), int(rx, 16), int(parts[9]))
    return table


TCP_ESTABLISHED = 1
