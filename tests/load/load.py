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
under Wine; the scenarios that default then are those of the hostile clients (7, 8 and 9), and the
server's threads are counted in the Wine process of the program (/proc/PID/task).

--head-timeout and --send-stall tell the run the two bounds the program was built with (seconds,
60 by default): the request head must arrive within the first of the accept, and a send that makes
no progress for the second ends the connection. The small run in CI uses a build with both
shortened (scripts/load.sh).

Standard library only; Linux only (it reads /proc/PID/status, /proc/PID/fd and /proc/net/tcp).
"""
import argparse
import collections
import errno
import os
import random
import re
import resource
import shlex
import selectors
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

# The black-box harness runs the server and holds what every test of it shares.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
import harness  # noqa: E402
from harness import HTTP_DATE, STAMP, http_date  # noqa: E402

HOST = "127.0.0.1"
MIB = 1024 * 1024

# Counts per scale. The large counts are those of the reliability issue; the small ones run in
# about a minute or two on two cores.
SCALES = {
    "small": dict(requests=50000, concurrency=128, idle=1000, idle_requests=2000, abort_clients=400,
                  body_mib=100, fd_clients=300, truncations=6, log_writers=32, log_requests=100,
                  slow_clients=1000, stall_clients=50, stall_mib=64, device_requests=600),
    "large": dict(requests=100000, concurrency=256, idle=2000, idle_requests=2000, abort_clients=1000,
                  body_mib=100, fd_clients=300, truncations=12, log_writers=32, log_requests=250,
                  slow_clients=10000, stall_clients=50, stall_mib=64, device_requests=600),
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
}
# Scenarios run by default on Linux and under Wine.
DEFAULT_SCENARIOS = [1, 2, 3, 4, 5, 6, 7, 8, 9]
DEFAULT_WINE_SCENARIOS = [7, 8, 9]
# Descriptors the load process keeps for itself beside one per slow client.
CLIENT_FD_RESERVE = 300

START_TIMEOUT = 20.0   # the server must be listening within this
STOP_TIMEOUT = 20.0    # ... and gone this long after SIGINT
IO_TIMEOUT = 60.0      # one exchange, from connect (or from the request, after a hold) to the end
SETTLE_TIMEOUT = 40.0  # descriptors and threads back to the baseline (a closing connection waits
                       # up to 10 s for its peer)
SAMPLE_INTERVAL = 0.02
PARK_S = 3.0           # how long the server keeps a thread whose connection has ended for the next one

# The access record "%s : %s %d %s : %s" with the local time "Www Mmm dd hh:mm:ss yyyy", 24-hour clock.
ACCESS_RECORD = re.compile(
    r"^%s : "
    r"(?P<rest>(?P<info>\"127\.0\.0\.1:\d{1,5}\"(?: .*)?) (?P<code>\d{3}) (?P<reason>[A-Za-z ]+) : (?P<subject>.*))$"
    % STAMP)
UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/")
REASONS = {200: "OK", 201: "Created", 206: "Partial Content", 301: "Moved Permanently", 304: "Not Modified",
           400: "Bad Request", 403: "Forbidden", 404: "Not Found", 408: "Request Timeout",
           416: "Requested Range Not Satisfiable", 501: "Not Implemented", 503: "Service Unavailable"}
# As the Content-Type line names them: the plain-text types with their charset.
CONTENT_TYPES = {".txt": "text/plain; charset=utf-8", ".html": "text/html", ".log": "text/plain; charset=utf-8",
                 ".png": "image/png",
                 ".gif": "image/gif", ".xml": "text/xml"}


def content_type_of(name):
    return CONTENT_TYPES.get(os.path.splitext(name)[1].lower(), "")


def html_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;"))


def encode_link(path):
    raw = path.encode("utf-8")
    stripped = raw.lstrip(b"/")
    if len(stripped) != len(raw):
        raw = b"/" + stripped
    return "".join(chr(b) if b in UNRESERVED else "%%%02X" % b for b in raw)


def fmt_mib(kib):
    return "%.1f MiB" % (kib / 1024.0) if kib is not None else "-"


# ------------------------------------------------------------------------------------------------
# Results
# ------------------------------------------------------------------------------------------------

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


# ------------------------------------------------------------------------------------------------
# Document root and the answers expected from it
# ------------------------------------------------------------------------------------------------

class Response:
    __slots__ = ("status", "reason", "headers", "names", "body")

    def __init__(self, data):
        end = data.find(b"\r\n\r\n")
        if end < 0:
            raise ValueError("no end of head in %d bytes: %r" % (len(data), data[:120]))
        lines = data[:end].decode("latin-1").split("\r\n")
        m = re.match(r"^HTTP/1\.1 (\d{3}) (.*)$", lines[0])
        if not m:
            raise ValueError("bad status line %r" % lines[0])
        self.status = int(m.group(1))
        self.reason = m.group(2)
        self.headers = {}
        self.names = []
        for line in lines[1:]:
            name, sep, value = line.partition(": ")
            if not sep:
                raise ValueError("bad header line %r" % line)
            if name in self.headers:
                raise ValueError("header %s twice" % name)
            self.headers[name] = value
            self.names.append(name)
        self.body = data[end + 4:]


class Expect:
    """What one request must get back: status, head lines (None: must be absent) and body."""

    def __init__(self, kind, request, status, headers, body=b"", listing=None, head_only=False):
        self.kind = kind
        self.head_only = head_only  # HEAD and 304: the head announces a body that is not sent
        self.request = request
        self.status = status
        self.headers = headers
        self.body = body
        self.listing = listing  # (prologue, sorted entry lines, epilogue)

    def problem(self, data, server_string):
        """None when data is exactly the expected answer, else a short text."""
        try:
            r = Response(data)
        except ValueError as e:
            return str(e)
        if r.status != self.status or r.reason != REASONS[self.status]:
            return "status %d %s, expected %d" % (r.status, r.reason, self.status)
        for name, value in self.headers.items():
            got = r.headers.get(name)
            if got != value:
                return "%s: %r, expected %r" % (name, got, value)
        if r.headers.get("Server") != server_string:
            return "Server: %r" % r.headers.get("Server")
        if not HTTP_DATE.match(r.headers.get("Date", "")):
            return "Date: %r" % r.headers.get("Date")
        if r.names[-3:] != ["Server", "Date", "Connection"] or r.headers.get("Connection") != "close":
            return "head lines in order %s" % r.names
        if "Content-Length" in r.headers and not self.head_only and int(r.headers["Content-Length"]) != len(r.body):
            return "Content-Length %s but %d body bytes" % (r.headers["Content-Length"], len(r.body))
        if self.listing is not None:
            prologue, lines, epilogue = self.listing
            body = r.body.decode("utf-8", "replace")
            if not body.startswith(prologue):
                return "listing prologue %r" % body[:200]
            if not body.endswith(epilogue):
                return "listing epilogue %r" % body[-200:]
            middle = body[len(prologue):len(body) - len(epilogue)]
            got = sorted(middle.splitlines(keepends=True))
            if got != lines:
                missing = sorted(set(lines) - set(got))[:3]
                extra = sorted(set(got) - set(lines))[:3]
                return "listing entries differ (%d got, %d expected; missing %r, extra %r)" % (
                    len(got), len(lines), missing, extra)
        elif r.body != self.body:
            first = next((i for i, (a, b) in enumerate(zip(r.body, self.body)) if a != b),
                         min(len(r.body), len(self.body)))
            return "body of %d bytes, expected %d; first difference at byte %d" % (
                len(r.body), len(self.body), first)
        return None


def error_page(code, server_string):
    """The error page of `code` with its reason, showing `server_string`."""
    return harness.error_page(code, REASONS[code], server_string)


class Site:
    """A generated document root: small files, a 64 KiB file, listed directories, a default document."""

    ODD_NAMES = ["a b.txt", "x&y.html", "<tag>.txt", 'q"uote.txt', "hash#1.txt", "pct%41.txt",
                 "qm?.txt", "\u00fcn\u00ef.txt", ".hidden", "semi;colon.log", "plus+sign.xml"]

    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.files = {}       # target -> bytes
        self.listed = []      # directory targets ending in "/"
        os.makedirs(root, exist_ok=True)
        # Every file gets the same modification time, a whole second some days back.
        self.mtime = int(time.time()) - 3 * 86400
        sizes = [0, 1, 2, 100, 511, 512, 1000, 1023, 1024, 4095, 4096, 8191, 16000, 16384, 16385]
        sizes += [rng.randrange(3, 16384) for _ in range(25)]
        exts = [".txt", ".html", ".png", ".gif", ".bin", ".log"]
        for i, size in enumerate(sizes):
            self.add("/small/f%03d%s" % (i, exts[i % len(exts)]), rng.randbytes(size))
        self.add("/blob64k.bin", rng.randbytes(64 * 1024))
        self.add("/docs/index.html", b"<HTML><BODY>default document " + rng.randbytes(300).hex().encode() +
                 b"</BODY></HTML>")
        self.add("/docs/other.txt", rng.randbytes(200))
        for name in self.ODD_NAMES:
            self.add("/dir/" + name, rng.randbytes(rng.randrange(1, 300)))
        for i in range(40):
            self.add("/dir/e%02d.dat" % i, rng.randbytes(rng.randrange(1, 200)))
        self.add("/dir/inner/deep.txt", b"deep\n")
        os.makedirs(os.path.join(root, "dir", "empty sub"), exist_ok=True)
        self.listed = ["/", "/dir/", "/dir/inner/", "/dir/empty%20sub/", "/small/"]

    def path_of(self, target):
        return os.path.join(self.root, target.lstrip("/"))

    def add(self, target, data, mtime=None):
        path = self.path_of(target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime or self.mtime, mtime or self.mtime))
        self.files[target] = data
        return path

    @property
    def last_modified(self):
        return http_date(self.mtime)

    # --- expected answers ------------------------------------------------------------------------
    def file_head(self, target, data):
        size = len(data)
        h = {"Content-Type": content_type_of(target) or None, "Last-Modified": self.last_modified,
             "Content-Range": "bytes 0-%d/%d" % (size - 1, size) if size else None,
             "Content-Length": str(size) if size else None, "Location": None}
        return h

    def expect_file(self, target, head_only=False):
        data = self.files[target]
        method = "HEAD" if head_only else "GET"
        return Expect("head" if head_only else ("64k" if len(data) == 65536 else "file"),
                      request_bytes(method, target), 200, self.file_head(target, data),
                      b"" if head_only else data, head_only=head_only)

    def expect_304(self, target):
        data = self.files[target]
        return Expect("304", request_bytes("GET", target, ["If-Modified-Since: " + self.last_modified]), 304,
                      self.file_head(target, data), b"", head_only=True)

    def expect_range(self, target, ranges, first, last):
        """bytes=ranges; first/last the expected positions, or None for 416."""
        data = self.files[target]
        size = len(data)
        req = request_bytes("GET", target, ["Range: bytes=" + ranges])
        if first is None:
            h = {"Content-Type": content_type_of(target) or None, "Last-Modified": None,
                 "Content-Range": "bytes */%d" % size, "Content-Length": None}
            return Expect("416", req, 416, h, None)  # body set by the plan (needs the server name)
        h = {"Content-Type": content_type_of(target) or None, "Last-Modified": self.last_modified,
             "Content-Range": "bytes %d-%d/%d" % (first, last, size), "Content-Length": str(last - first + 1)}
        return Expect("range", req, 206, h, data[first:last + 1])

    def listing(self, target, server_string, port):
        """The expected page of a listed directory (target percent-encoded as sent)."""
        shown = target.replace("%20", " ")
        fs = self.path_of(shown)
        lines = []
        for name in os.listdir(fs):
            link = shown + name
            suffix = ""
            if os.path.isdir(os.path.join(fs, name)):
                link += "/"
                suffix = "/"
            lines.append('<A href="%s">%s%s</A>\n' % (encode_link(link), html_escape(name), suffix))
        if shown != "/":
            parent = shown.rstrip("/").rsplit("/", 1)[0] + "/"
            lines.append('<A href="%s">../</A>\n' % encode_link(parent))
        prologue = ('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 3.2//EN">\n<HTML><HEAD><META http-equiv="Content-Type" '
                    'content="text/html; charset=UTF-8"><TITLE>Index of %s</TITLE></HEAD><BODY><H1>Index of %s</H1>'
                    '<PRE><HR>\n' % (html_escape(shown), html_escape(shown)))
        epilogue = "</PRE><HR><ADDRESS>%s Server Port %d</ADDRESS></BODY></HTML>" % (server_string, port)
        h = {"Content-Type": "text/html", "Content-Length": None, "Last-Modified": None}
        return Expect("listing", request_bytes("GET", target), 201, h, None, (prologue, sorted(lines), epilogue))


def request_bytes(method, target, headers=()):
    """A request head with a Host line before the given header lines."""
    return harness.request_bytes(method, target, ["Host: " + HOST] + list(headers))


class Plan:
    """A weighted mix of requests with their expected answers."""

    def __init__(self, site, server_string, port, rng, kinds=None):
        self.items = []
        self.weights = []
        small = [t for t in site.files if t.startswith("/small/")]
        nonempty = [t for t in small if len(site.files[t]) >= 2] + ["/blob64k.bin"]
        page = lambda code: error_page(code, server_string)

        def add(weight, exp):
            self.items.append(exp)
            self.weights.append(weight)

        for t in small:
            add(3.0, site.expect_file(t))
        for t in small[::3]:
            add(0.6, site.expect_file(t, head_only=True))
        add(15.0, site.expect_file("/blob64k.bin"))
        add(1.0, site.expect_file("/blob64k.bin", head_only=True))
        for t in nonempty[::2] + ["/blob64k.bin"]:
            add(1.0, site.expect_304(t))
        for t in rng.sample(nonempty, 6) + ["/blob64k.bin"] * 4:
            size = len(site.files[t])
            a = rng.randrange(size)
            b = rng.randrange(a, size)
            add(0.5, site.expect_range(t, "%d-%d" % (a, b), a, b))
            add(0.3, site.expect_range(t, "%d-" % a, a, size - 1))
            add(0.3, site.expect_range(t, "%d-%d" % (a, size + rng.randrange(1000)), a, size - 1))
            n = rng.randrange(1, size + 10)
            add(0.3, site.expect_range(t, "-%d" % n, max(0, size - n), size - 1))
            e = site.expect_range(t, "%d-" % (size + rng.randrange(100)), None, None)
            e.body = page(416)
            add(0.2, e)
        for t in site.listed:
            add(2.0, site.listing(t, server_string, port))
        idx = site.files["/docs/index.html"]
        add(2.0, Expect("default", request_bytes("GET", "/docs/"), 200, site.file_head("/docs/index.html", idx), idx))
        add(1.0, Expect("301", request_bytes("GET", "/dir"), 301,
                        {"Location": "/dir/", "Content-Type": None, "Content-Length": None}, page(301)))
        add(1.0, Expect("404", request_bytes("GET", "/no/such/file.txt"), 404,
                        {"Content-Type": None, "Content-Length": None}, page(404)))
        if kinds is not None:
            keep = [(e, w) for e, w in zip(self.items, self.weights) if e.kind in kinds]
            self.items = [e for e, _ in keep]
            self.weights = [w for _, w in keep]
        total = 0.0
        self.cum = []
        for w in self.weights:
            total += w
            self.cum.append(total)
        self.server_string = server_string

    def pick(self, rng):
        return rng.choices(self.items, cum_weights=self.cum)[0]


# ------------------------------------------------------------------------------------------------
# The request engine: many one-request connections driven by one event loop
# ------------------------------------------------------------------------------------------------

class _Exchange:
    __slots__ = ("sock", "expect", "out", "chunks", "size", "started", "connected", "sending")

    def __init__(self, sock, expect, now):
        self.sock = sock
        self.expect = expect
        self.out = expect.request
        self.chunks = []
        self.size = 0
        self.started = now
        self.connected = False
        self.sending = False


class Tally:
    def __init__(self):
        self.ok = 0
        self.wrong = 0
        self.tolerated = 0
        self.conn_errors = 0
        self.kinds = collections.Counter()
        self.error_kinds = collections.Counter()
        self.problems = []
        self.latencies = []
        self.unfinished = 0

    def problem(self, text):
        if len(self.problems) < 20:
            self.problems.append(text)


def run_requests(port, plan, count, concurrency, seed, time_limit, hold=0.0, tolerate=None, io_timeout=IO_TIMEOUT):
    """Sends `count` requests picked from the plan over `concurrency` connections at a time.

    With `hold`, all connections (count of them, at once) are opened first and left silent for
    `hold` seconds before any request is sent. `tolerate` (data -> bool) accepts an answer that
    differs from the expected one (counted apart); `io_timeout` bounds one exchange. Returns a Tally
    and the seconds taken.
    """
    rng = random.Random(seed)
    tally = Tally()
    sel = selectors.DefaultSelector()
    active = {}
    launched = 0
    start = time.monotonic()
    deadline = start + time_limit
    holding = hold > 0
    hold_until = None
    if holding:
        concurrency = count

    def launch():
        nonlocal launched
        launched += 1
        exp = plan.pick(rng)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((HOST, port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            tally.conn_errors += 1
            tally.error_kinds["connect: " + errno.errorcode.get(err, str(err))] += 1
            return
        x = _Exchange(s, exp, time.monotonic())
        active[s.fileno()] = x
        sel.register(s, selectors.EVENT_WRITE, x)

    def finish(x, error=None):
        fd = x.sock.fileno()
        sel.unregister(x.sock)
        del active[fd]
        x.sock.close()
        if error is not None:
            tally.conn_errors += 1
            tally.error_kinds[error] += 1
            tally.problem("%s: %s after %d bytes: %r" % (x.expect.kind, error, x.size, x.expect.request[:80]))
        else:
            data = b"".join(x.chunks)
            tally.latencies.append(time.monotonic() - x.started)
            problem = x.expect.problem(data, plan.server_string)
            tally.kinds[x.expect.kind] += 1
            if problem is None:
                tally.ok += 1
            elif tolerate is not None and tolerate(data):
                tally.tolerated += 1
            else:
                tally.wrong += 1
                tally.problem("%s: %s (request %r)" % (x.expect.kind, problem, x.expect.request[:100]))
        if launched < count and not holding:
            launch()

    def send_request(x):
        x.sending = True
        x.started = time.monotonic()
        sel.modify(x.sock, selectors.EVENT_WRITE, x)

    while launched < min(concurrency, count):
        launch()
    last_sweep = time.monotonic()
    while active or (launched < count and not holding):
        if not active:
            launch()
            continue
        now = time.monotonic()
        if now > deadline:
            tally.unfinished = len(active) + (count - launched)
            for x in list(active.values()):
                finish(x, "scenario time limit")
            break
        if holding:
            if hold_until is None and all(x.connected for x in active.values()):
                hold_until = now + hold
            if hold_until is not None and now >= hold_until:
                holding = False
                for x in list(active.values()):
                    send_request(x)
        for key, events in sel.select(0.2):
            x = key.data
            if x.sock.fileno() not in active:
                continue
            try:
                if events & selectors.EVENT_WRITE:
                    if not x.connected:
                        err = x.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if err:
                            finish(x, "connect: " + errno.errorcode.get(err, str(err)))
                            continue
                        x.connected = True
                        if holding:
                            # Silent until the hold ends; anything the server says now is an error.
                            sel.modify(x.sock, selectors.EVENT_READ, x)
                            continue
                        x.sending = True
                    n = x.sock.send(x.out)
                    x.out = x.out[n:]
                    if not x.out:
                        sel.modify(x.sock, selectors.EVENT_READ, x)
                elif events & selectors.EVENT_READ:
                    if not x.sending:
                        data = x.sock.recv(4096)
                        finish(x, "closed by the server before the request" if not data
                               else "answer before the request")
                        continue
                    data = x.sock.recv(262144)
                    if not data:
                        finish(x)
                        continue
                    x.chunks.append(data)
                    x.size += len(data)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError as e:
                finish(x, "%s: %s" % ("recv" if x.sending and not x.out else "send",
                                      errno.errorcode.get(e.errno, str(e.errno))))
        if now - last_sweep > 0.5:
            last_sweep = now
            for x in list(active.values()):
                if (x.sending or not holding) and now - x.started > io_timeout:
                    finish(x, "no end of answer within %d s" % io_timeout)
    sel.close()
    return tally, time.monotonic() - start


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))]


def tally_figures(out, tally, seconds, label=""):
    answered = tally.ok + tally.wrong + tally.tolerated
    out.figure(label + "answers checked", "%d (%s)" % (answered, ", ".join(
        "%s %d" % kv for kv in sorted(tally.kinds.items()))))
    out.figure(label + "right answers", tally.ok)
    out.figure(label + "wrong answers", tally.wrong)
    out.figure(label + "connection errors", "%d%s" % (tally.conn_errors, (" (" + ", ".join(
        "%s %d" % kv for kv in tally.error_kinds.most_common()) + ")") if tally.conn_errors else ""))
    if seconds > 0:
        out.figure(label + "elapsed", "%.2f s" % seconds)
        out.figure(label + "requests/s", "%.0f" % (answered / seconds))
    if tally.latencies:
        out.figure(label + "latency p50 / p99 / max", "%.1f / %.1f / %.1f ms" % (
            1000 * percentile(tally.latencies, 50), 1000 * percentile(tally.latencies, 99),
            1000 * max(tally.latencies)))
    for p in tally.problems:
        out.fail(label + p)
    # The problems list is bounded; count the rest of the failures too.
    out.fail_more(tally.wrong + tally.conn_errors - len(tally.problems))


# ------------------------------------------------------------------------------------------------
# Scenarios
# ------------------------------------------------------------------------------------------------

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


def scenario_mix(run):
    """1. Many requests of every kind at many concurrent connections."""
    a = run.args
    out = Outcome(1, "%d requests at %d concurrent connections" % (a.requests, a.concurrency))
    server, site = run.server(1)
    try:
        plan = Plan(site, server.server_string, server.port, random.Random(a.seed))
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            tally, seconds = run_requests(server.port, plan, a.requests, a.concurrency, a.seed,
                                          time_limit=120 + a.requests / 50.0)
            check_return(out, server, baseline)
        out.figure("requests / concurrency", "%d / %d" % (a.requests, a.concurrency))
        tally_figures(out, tally, seconds)
        out.check(tally.ok == a.requests, "%d of %d requests answered rightly" % (tally.ok, a.requests))
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    return out


def open_idle(count, port, out):
    """count silent or half-sent connections: (sockets, how many of each kind, connect times)."""
    socks = []
    opened = []
    kinds = collections.Counter()
    # The file exists: a missing one is answered 404 before its header lines are read.
    partial = [b"", b"GET /docs/other.txt HT", b"GET /docs/other.txt HTTP/1.1\r\nHost: idle\r\nRange: by"]
    names = ["nothing sent", "half a request line", "half a header block"]
    for i in range(count):
        try:
            s = socket.create_connection((HOST, port), timeout=10)
        except OSError as e:
            out.fail("idle connection %d: connect: %s" % (i, e))
            continue
        k = i % len(partial)
        if partial[k]:
            s.sendall(partial[k])
        s.setblocking(False)  # for the check that it is still open
        kinds[names[k]] += 1
        socks.append(s)
        opened.append(time.monotonic())
    return socks, kinds, opened


def scenario_idle(run):
    """2. Idle connections held open while another client is served."""
    a = run.args
    out = Outcome(2, "%d idle connections held while a second client is served" % a.idle)
    server, site = run.server(2)
    socks = []
    try:
        plan = Plan(site, server.server_string, server.port, random.Random(a.seed + 2))
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            t0 = time.monotonic()
            socks, kinds, opened = open_idle(a.idle, server.port, out)
            out.figure("idle connections opened", "%d in %.1f s (%s)" % (
                len(socks), time.monotonic() - t0, ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
            # Once the listener has accepted them all the server's threads hold still (a thread of
            # their own each, when connections are served so).
            deadline = time.monotonic() + 30
            threads, same = None, 0
            while time.monotonic() < deadline:
                now = server.counts()[1]
                same = same + 1 if now == threads else 0
                threads = now
                if threads is not None and (threads >= baseline[1] + len(socks) or same >= 20):
                    break
                time.sleep(0.05)
            out.figure("server threads with the idle connections", threads)
            tally, seconds = run_requests(server.port, plan, a.idle_requests, 8, a.seed + 20,
                                          time_limit=120 + a.idle_requests / 20.0)
            tally_figures(out, tally, seconds, "second client: ")
            out.check(tally.ok == a.idle_requests, "second client: %d of %d requests answered rightly while "
                      "the idle connections were held" % (tally.ok, a.idle_requests))
            # Open, or closed once the head timeout has passed since its connect (with a 408 or nothing).
            still_open = timed_out = 0
            checked_at = time.monotonic()
            for s, at in zip(socks, opened):
                try:
                    data = s.recv(256, socket.MSG_DONTWAIT | socket.MSG_PEEK)
                    due = checked_at - at >= a.head_timeout - EARLY_SLACK
                    if due and (not data or data.startswith(b"HTTP/1.1 408 ")):
                        timed_out += 1
                    else:
                        out.fail("an idle connection was %s while held, %.1f s after its connect" % (
                            "closed by the server" if not data else "answered %r" % data[:40], checked_at - at))
                except BlockingIOError:
                    still_open += 1
                except OSError as e:
                    if checked_at - at >= a.head_timeout - EARLY_SLACK:
                        timed_out += 1
                    else:
                        out.fail("an idle connection failed while held: %s" % e)
            out.figure("idle connections still open at the end", "%d of %d" % (still_open, len(socks)))
            out.figure("idle connections ended after the %.0f s head timeout" % a.head_timeout, timed_out)
            for s in socks:
                s.close()
            socks = []
            check_return(out, server, baseline, "after the idle connections closed")
        common_figures(out, server, mon, baseline)
    finally:
        for s in socks:
            s.close()
        finish_server(out, server)
    return out


class Pattern:
    """A large file built from one random block repeated with a period that is no power of two."""

    PERIOD = 1048583

    def __init__(self, rng):
        self.block = rng.randbytes(self.PERIOD)
        self.double = self.block + self.block

    def write(self, path, size, mtime):
        with open(path, "wb") as f:
            left = size
            while left > 0:
                n = min(left, self.PERIOD)
                f.write(self.block[:n])
                left -= n
        os.utime(path, (mtime, mtime))

    def matches(self, offset, data):
        """True when data is the file's content from offset on."""
        pos = 0
        while pos < len(data):
            o = (offset + pos) % self.PERIOD
            n = min(len(data) - pos, self.PERIOD)
            if data[pos:pos + n] != self.double[o:o + n]:
                return False
            pos += n
        return True


class _Reader:
    __slots__ = ("sock", "mode", "target", "head", "body", "got", "state", "started", "stopped_at", "error")


def scenario_abort(run):
    """3. Clients that stop reading or reset in the middle of a large body."""
    a = run.args
    out = Outcome(3, "%d clients stop reading or reset in a %d MiB body" % (a.abort_clients, a.body_mib))
    server, site = run.server(3)
    size = a.body_mib * MIB
    pattern = Pattern(random.Random(a.seed + 3))
    pattern.write(site.path_of("/big.bin"), size, site.mtime)
    rng = random.Random(a.seed + 30)
    request = request_bytes("GET", "/big.bin")
    readers = []
    try:
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            sel = selectors.DefaultSelector()
            for i in range(a.abort_clients):
                r = _Reader()
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                # A small receive window keeps the kernel's buffers for the stopped readers small.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
                s.setblocking(False)
                s.connect_ex((HOST, server.port))
                r.sock, r.mode = s, ("reset" if i % 2 else "stop")
                # Somewhere in the first part of the body, never at its end.
                r.target = rng.randrange(16 * 1024, min(size // 2, 8 * MIB))
                r.head, r.body, r.got, r.state = b"", [], 0, "connecting"
                r.started, r.stopped_at, r.error = time.monotonic(), None, None
                readers.append(r)
                sel.register(s, selectors.EVENT_WRITE, r)
            pending = len(readers)
            deadline = time.monotonic() + 60 + a.abort_clients * 0.2
            while pending and time.monotonic() < deadline:
                for key, events in sel.select(0.5):
                    r = key.data
                    try:
                        if r.state == "connecting":
                            err = r.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                            if err:
                                raise OSError(err, os.strerror(err))
                            r.sock.sendall(request)
                            r.state = "reading"
                            sel.modify(r.sock, selectors.EVENT_READ, r)
                            continue
                        data = r.sock.recv(min(262144, max(1, r.target - r.got)) if r.head else 4096)
                        if not data:
                            raise OSError(0, "end of stream after %d body bytes" % r.got)
                        if not r.head:
                            r.body.append(data)
                            joined = b"".join(r.body)
                            end = joined.find(b"\r\n\r\n")
                            if end < 0:
                                continue
                            r.head, rest = joined[:end + 4], joined[end + 4:]
                            r.body = [rest]
                            r.got = len(rest)
                        else:
                            r.body.append(data)
                            r.got += len(data)
                        if r.got >= r.target:
                            sel.unregister(r.sock)
                            pending -= 1
                            r.state = "stopped"
                            r.stopped_at = time.monotonic()
                            if r.mode == "reset":
                                r.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                                r.sock.close()
                                r.state = "reset"
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError as e:
                        r.error = str(e)
                        r.state = "failed"
                        sel.unregister(r.sock)
                        r.sock.close()
                        pending -= 1
            sel.close()
            hung = [r for r in readers if r.state in ("connecting", "reading")]
            for r in hung:
                r.error = "did not reach byte %d of the body within the time limit (%d received)" % (r.target, r.got)
                r.sock.close()
                r.state = "failed"
            # The stopped readers hold their server threads (blocked in a send) for a while.
            time.sleep(a.hold)
            held = server.counts()
            stopped = [r for r in readers if r.state == "stopped"]
            out.figure("server descriptors, threads while %d readers are stopped" % len(stopped), "%s / %s" % held)
            for r in stopped:
                r.sock.close()
                r.state = "closed"
            # Check what arrived: the head, and the body bytes from its first byte on.
            bad_heads = bad_bytes = 0
            expected = site.file_head("/big.bin", b"\0" * size)
            for r in readers:
                if r.error:
                    out.fail("%s client: %s" % (r.mode, r.error))
                    continue
                try:
                    resp = Response(r.head)
                    head_ok = resp.status == 200 and all(resp.headers.get(k) == v for k, v in expected.items())
                except ValueError:
                    head_ok = False
                if not head_ok:
                    bad_heads += 1
                    out.fail("%s client: wrong head %r" % (r.mode, r.head[:300]))
                elif not pattern.matches(0, b"".join(r.body)):
                    bad_bytes += 1
                    out.fail("%s client: wrong body bytes in the first %d" % (r.mode, r.got))
            modes = collections.Counter(r.mode for r in readers)
            out.figure("clients (stop reading / reset)", "%d / %d" % (modes["stop"], modes["reset"]))
            out.figure("body bytes read before stopping", "%.1f MiB in all, %.0f KiB on average" % (
                sum(r.got for r in readers) / MIB, sum(r.got for r in readers) / 1024.0 / max(1, len(readers))))
            out.figure("failed clients / wrong heads / wrong bytes", "%d / %d / %d" % (
                sum(1 for r in readers if r.error), bad_heads, bad_bytes))
            check_return(out, server, baseline, "after the clients went")
            # Once they are gone the server answers as before.
            plan = Plan(site, server.server_string, server.port, random.Random(a.seed + 31),
                        kinds={"file", "64k", "range"})
            tally, seconds = run_requests(server.port, plan, 200, 8, a.seed + 32, time_limit=120)
            out.figure("requests answered rightly afterwards", "%d of 200" % tally.ok)
            tally_figures(out, tally, 0, "afterwards: ")
        common_figures(out, server, mon, baseline)
    finally:
        for r in readers:
            try:
                r.sock.close()
            except OSError:
                pass
        finish_server(out, server)
    return out


def scenario_fd_limit(run):
    """4. Open-file limit of 64 for the server and many more concurrent clients."""
    a = run.args
    out = Outcome(4, "open-file limit 64 and %d concurrent clients" % a.fd_clients)
    server, site = run.server(4, nofile=64)
    try:
        out.figure("server open-file limit (soft:hard)", "64:64")
        baseline = baseline_of(server)
        plan = Plan(site, server.server_string, server.port, random.Random(a.seed + 4), kinds={"file", "64k"})
        page503 = error_page(503, server.server_string)

        def refused(data):
            # A file that exists but cannot be opened while every descriptor is taken is answered
            # 503, never 404.
            try:
                r = Response(data)
            except ValueError:
                return False
            return r.status == 503 and r.reason == REASONS[503] and r.body == page503

        with Monitor(server) as mon:
            tally, seconds = run_requests(server.port, plan, a.fd_clients, a.fd_clients, a.seed + 40,
                                          time_limit=180, hold=a.hold, tolerate=refused)
            out.figure("clients held silent first", "%.1f s" % a.hold)
            tally_figures(out, tally, seconds, "under the limit: ")
            out.figure("under the limit: answered 503 (file not opened)", tally.tolerated)
            out.check(tally.ok + tally.tolerated == a.fd_clients,
                      "%d of %d clients got an answer" % (tally.ok + tally.tolerated, a.fd_clients))
            log = server.log_bytes().decode("utf-8", "replace")
            errors24 = log.count("Error: accept() error 24")
            out.figure("log lines \"Error: accept() error 24\"", errors24)
            out.check(errors24 > 0, "the limit was never reached: no \"Error: accept() error 24\" in the log")
            other = sorted(set(l for l in log.splitlines() if l.startswith(("Error:", "Critical:"))
                               and l != "Error: accept() error 24"))
            out.check(not other, "other error lines in the log: %r" % other[:5])
            out.check(server.alive(), "the server stopped under the limit")
            check_return(out, server, baseline)
            full = Plan(site, server.server_string, server.port, random.Random(a.seed + 41))
            n_after = 500
            tally2, seconds2 = run_requests(server.port, full, n_after, 16, a.seed + 42, time_limit=120)
            tally_figures(out, tally2, seconds2, "after the load: ")
            out.check(tally2.ok == n_after, "after the load %d of %d requests answered rightly" % (tally2.ok, n_after))
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    return out


def scenario_truncate(run):
    """5. A file truncated while it is sent to a slow reader."""
    a = run.args
    out = Outcome(5, "a file truncated while it is sent (%d rounds)" % a.truncations)
    server, site = run.server(5)
    size = 32 * MIB
    pattern = Pattern(random.Random(a.seed + 5))
    # The file is cut at a page boundary: ahead of what the server has sent (its socket buffers hold
    # a few MiB beyond what the reader has), behind it, or to nothing.
    cuts = [16 * MIB, 0, 8 * MIB + 4096, 512 * 1024, 24 * MIB, 2 * MIB]
    rows = []
    try:
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            for i in range(a.truncations):
                cut = cuts[i % len(cuts)]
                target = "/trunc%d.bin" % i
                path = site.path_of(target)
                pattern.write(path, size, site.mtime)
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                s.settimeout(30)
                chunks = []
                got = 0
                head = None
                cut_at = None
                t0 = time.monotonic()
                ended = "no answer"
                try:
                    s.connect((HOST, server.port))
                    s.sendall(request_bytes("GET", target))
                    data = b""
                    while b"\r\n\r\n" not in data:
                        piece = s.recv(4096)
                        if not piece:
                            break
                        data += piece
                    head, _, rest = data.partition(b"\r\n\r\n")
                    chunks.append(rest)
                    got = len(rest)
                    # Slowly up to 1 MiB, then cut the file, then read on at full speed.
                    while got < MIB:
                        piece = s.recv(16384)
                        if not piece:
                            break
                        chunks.append(piece)
                        got += len(piece)
                        time.sleep(0.002)
                    os.truncate(path, cut)
                    cut_at = got
                    while True:
                        piece = s.recv(262144)
                        if not piece:
                            ended = "end of stream"
                            break
                        chunks.append(piece)
                        got += len(piece)
                except socket.timeout:
                    ended = "HUNG: no end within 30 s"
                except OSError as e:
                    ended = "error %s" % e
                finally:
                    s.close()
                seconds = time.monotonic() - t0
                body = b"".join(chunks)
                try:
                    resp = Response((head or b"") + b"\r\n\r\n")
                    head_ok = (resp.status == 200 and resp.headers.get("Content-Length") == str(size)
                               and resp.headers.get("Content-Range") == "bytes 0-%d/%d" % (size - 1, size))
                except ValueError:
                    head_ok = False
                bytes_ok = pattern.matches(0, body)
                rows.append("cut to %d B with %s B read: %d body bytes, %s, %.1f s" % (cut, cut_at, got, ended, seconds))
                out.check(ended == "end of stream", "round %d: %s" % (i, ended))
                out.check(head_ok, "round %d: wrong head %r" % (i, (head or b"")[:300]))
                out.check(bytes_ok, "round %d: the body bytes received are not the file's" % i)
                out.check(got < size, "round %d: the whole body arrived although the file was cut" % i)
                out.check(got >= cut, "round %d: the body ended at %d, before the cut at %d" % (i, got, cut))
                ok, secs, last = settle(server, baseline)
                out.check(ok, "round %d: the server holds %s descriptors / threads after the answer, baseline %s"
                          % (i, last, baseline))
                os.unlink(path)
        for n, row in enumerate(rows):
            out.figure("round %d" % n, row)
        check_return(out, server, baseline)
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    return out


def scenario_log(run):
    """6. The access log written by many connection threads at once."""
    a = run.args
    writers, per = a.log_writers, a.log_requests
    out = Outcome(6, "access log under %d concurrent writers" % writers)
    server, site = run.server(6)
    expected = collections.Counter()
    failures = []
    lock = threading.Lock()
    answered = [0]
    long_tail = "L" * 800
    seconds = 0.0

    def one(tid, i, rng):
        kind = rng.choice(["file", "head", "missing", "control", "501", "listing", "403", "options", "long"])
        uid = "%d-%d" % (tid, i)
        if kind == "file":
            req, status, tail = request_bytes("GET", "/small/f006.txt"), 200, "/small/f006.txt ; 200 OK : text/plain"
        elif kind == "head":
            req, status, tail = request_bytes("HEAD", "/docs/"), 200, "/docs/[index.html] ; 200 OK : text/html"
        elif kind == "missing":
            req, status, tail = request_bytes("GET", "/gone-" + uid), 404, "/gone-%s ; 404 Not Found : " % uid
        elif kind == "control":
            req, status = request_bytes("GET", "/ctl-%s%%0Aforged%%0D%%09x" % uid), 404
            tail = "/ctl-%s\\x0Aforged\\x0D\\x09x ; 404 Not Found : " % uid
        elif kind == "501":
            req, status, tail = ("BREW /pot-%s HTTP/1.1\r\n\r\n" % uid).encode(), 501, None
        elif kind == "listing":
            req, status, tail = request_bytes("GET", "/dir/inner/"), 201, "/dir/inner/ ; 201 Created : text/html"
        elif kind == "403":
            req, status, tail = request_bytes("GET", "/x/../y-" + uid), 403, "/x/../y-%s ; 403 Forbidden : " % uid
        elif kind == "options":
            req, status, tail = b"OPTIONS * HTTP/1.1\r\n\r\n", 200, None
        else:
            req, status = request_bytes("GET", "/long-%s-%s" % (uid, long_tail)), 404
            tail = "/long-%s-%s ; 404 Not Found : " % (uid, long_tail)
        with socket.create_connection((HOST, server.port), timeout=IO_TIMEOUT) as s:
            port = s.getsockname()[1]
            s.sendall(req)
            data = []
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data.append(piece)
        peer = '"127.0.0.1:%d"' % port
        if kind == "501":
            record = "%s 501 Not Implemented : BREW /pot-%s HTTP/1.1" % (peer, uid)
        elif kind == "options":
            record = "%s 200 OK : OPTIONS" % peer
        else:
            record = "%s %s" % (peer, tail)
        first = b"".join(data)[:16]
        return record, first.startswith(b"HTTP/1.1 %d " % status), first

    def writer(tid):
        rng = random.Random(a.seed * 1000 + tid)
        for i in range(per):
            try:
                record, ok, first = one(tid, i, rng)
            except OSError as e:
                with lock:
                    failures.append("writer %d request %d: %s" % (tid, i, e))
                continue
            with lock:
                expected[record] += 1
                answered[0] += 1
                if not ok:
                    failures.append("writer %d request %d: answer starts %r" % (tid, i, first))

    try:
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            t0 = time.monotonic()
            threads = [threading.Thread(target=writer, args=(t,), daemon=True) for t in range(writers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120 + per)
            if any(t.is_alive() for t in threads):
                out.fail("a writer thread did not finish within its time limit")
            seconds = time.monotonic() - t0
            check_return(out, server, baseline)
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    for f in failures:
        out.fail(f)
    raw = server.log_bytes()
    out.check(raw.endswith(b"\n"), "the log does not end with a line end")
    lines = raw.decode("utf-8", "replace").split("\n")[:-1]
    # Four banner lines and the listening line, the records, then the signal and the closing line.
    head, body, tail = lines[:5], lines[5:-2], lines[-2:]
    out.check(len(head) == 5 and head[0] == "--- %s starting ---" % server.server_string
              and all(l.startswith("--- ") for l in head[:4])
              and head[4] == "--- Listening on port %d ---" % server.port,
              "the log does not start with the banner and the listening line: %r" % head)
    out.check(tail == ["Caught signal SIGINT", "--- %s terminated cleanly ---" % server.server_string],
              "the log does not end with the signal and the termination line: %r" % tail)
    records = collections.Counter()
    malformed = []
    for line in body:
        m = ACCESS_RECORD.match(line)
        if m:
            records[m.group("rest")] += 1
        else:
            malformed.append(line)
    total = sum(records.values())
    for record in server.warm_up_records:
        expected[record] += 1
        answered[0] += 1
    out.figure("writers x requests", "%d x %d" % (writers, per))
    out.figure("responses received (with the warm-up request)", answered[0])
    out.figure("elapsed", "%.2f s" % seconds)
    out.figure("access records in the log", total)
    out.figure("malformed or mixed lines", len(malformed))
    out.check(total == answered[0], "%d access records for %d responses" % (total, answered[0]))
    for line in malformed[:5]:
        out.fail("malformed log line %r" % line[:200])
    missing = expected - records
    extra = records - expected
    out.figure("records missing / unexpected", "%d / %d" % (sum(missing.values()), sum(extra.values())))
    for rec in list(missing)[:5]:
        out.fail("no log record %r" % rec[:200])
    for rec in list(extra)[:5]:
        out.fail("unexpected log record %r" % rec[:200])
    return out


# ------------------------------------------------------------------------------------------------
# Hostile clients: slow heads, stalled readers, device names
# ------------------------------------------------------------------------------------------------

# The slow clients' head: a request for a file that exists, then a header line that never ends.
SLOW_HEAD = b"GET /index.html HTTP/1.1\r\nX"
SLOW_TRICKLE = b"-abcdefghijklmnopqrstuvwxyz"
SLOW_MAX_TRICKLE = 200        # bytes per slow client at most (a 60 s head at one byte per 2 s is 30)
SLOW_CONNECTING = 200         # connects in flight at once
PROBE_TIMEOUT = 10.0          # one request of the second client, connect to end of answer
PROBE_PAUSE = 0.05            # between two requests of the second client
PROBE_LATENCY_BOUND = 1.0     # 95 of 100 answers to the second client must come within this,
PROBE_WORST_BOUND = 3.0       # and every one within this: a loaded runner may hold one back a while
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


class Prober:
    """The second client: one request after another, each on a fresh connection, timed and checked.

    Runs in a thread until stopped (or bounded by count); each record is (seconds since start,
    latency, status or None, problem text or None).
    """

    MAX_REQUESTS = 100000

    def __init__(self, port, expects, server_string):
        self.port = port
        self.expects = expects
        self.server_string = server_string
        self.records = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self.start_time = None

    def start(self):
        self.start_time = time.monotonic()
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(PROBE_TIMEOUT + 5)

    def _one(self, exp):
        t0 = time.monotonic()
        status, problem = None, None
        chunks = []
        try:
            with socket.create_connection((HOST, self.port), timeout=PROBE_TIMEOUT) as s:
                s.sendall(exp.request)
                while True:
                    left = PROBE_TIMEOUT - (time.monotonic() - t0)
                    if left <= 0:
                        raise socket.timeout()
                    s.settimeout(left)
                    piece = s.recv(65536)
                    if not piece:
                        break
                    chunks.append(piece)
            data = b"".join(chunks)
            m = re.match(rb"HTTP/1\.1 (\d{3}) ", data)
            status = int(m.group(1)) if m else None
            problem = exp.problem(data, self.server_string)
        except socket.timeout:
            problem = "no answer within %.0f s" % PROBE_TIMEOUT
        except OSError as e:
            problem = "%s: %s" % (type(e).__name__, e)
        latency = time.monotonic() - t0
        if problem is not None:
            problem = "%s: %s" % (exp.request.split(b"\r\n")[0].decode("latin-1"), problem)
        self.records.append((t0 - self.start_time, latency, status, problem))

    def _run(self):
        i = 0
        while not self._stop.is_set() and i < self.MAX_REQUESTS:
            self._one(self.expects[i % len(self.expects)])
            i += 1
            self._stop.wait(PROBE_PAUSE)

    def figures(self, out, label, bound=PROBE_LATENCY_BOUND, worst_bound=PROBE_WORST_BOUND):
        """Prints the figures of the records and fails on a missing or wrong answer, on a 95th
        percentile of the latencies above `bound` or on any answer slower than `worst_bound`.

        The answers slower than `bound` are printed either way: one of them alone is how a loaded
        runner schedules, many of them (or one past `worst_bound`) a server that makes the second
        client wait."""
        lat = [r[1] for r in self.records]
        statuses = collections.Counter(r[2] for r in self.records)
        slow = [r for r in self.records if r[1] > bound]
        wrong = [r for r in self.records if r[3] is not None]
        out.figure(label + "requests", "%d (%s)" % (len(self.records), ", ".join(
            "%s %d" % (k if k is not None else "no answer", v) for k, v in sorted(statuses.items(), key=str))))
        if lat:
            out.figure(label + "latency median / p95 / p99 / max", "%.1f / %.1f / %.1f / %.1f ms" % (
                1000 * percentile(lat, 50), 1000 * percentile(lat, 95), 1000 * percentile(lat, 99),
                1000 * max(lat)))
        out.figure(label + "answers slower than %.0f s" % bound, len(slow))
        for r in sorted(slow, key=lambda r: -r[1])[:4]:
            out.figure(label + "  slow answer", "%.2f s (at %.1f s): %s" % (r[1], r[0], r[3] or "right answer"))
        out.figure(label + "404 for an existing file", statuses.get(404, 0))
        out.figure(label + "wrong or missing answers", len(wrong))
        out.check(len(self.records) > 0, label + "no request was made")
        if lat:
            out.check(percentile(lat, 95) <= bound, "%s95th percentile of the latencies %.2f s, above %.1f s"
                      % (label, percentile(lat, 95), bound))
            out.check(max(lat) <= worst_bound, "%sthe slowest answer took %.2f s, above %.1f s"
                      % (label, max(lat), worst_bound))
        for r in wrong[:6]:
            out.fail("%sat %.1f s: %s" % (label, r[0], r[3]))
        out.fail_more(len(wrong) - 6)


class _Slow:
    __slots__ = ("sock", "state", "connected_at", "closed_at", "data", "sent", "end", "next_byte")


def hostile_site(run, number):
    """The server of a hostile-client scenario with an index.html in its root and sub/page.txt."""
    server, site = run.server(number)
    site.add("/index.html", b"<HTML><BODY>the index " + site.rng.randbytes(200).hex().encode() + b"</BODY></HTML>")
    site.add("/sub/page.txt", site.rng.randbytes(3000))
    return server, site


def probe_expects(site):
    idx = site.files["/index.html"]
    return [site.expect_file("/index.html"),
            Expect("default", request_bytes("GET", "/"), 200, site.file_head("/index.html", idx), idx),
            site.expect_file("/sub/page.txt"),
            site.expect_file("/blob64k.bin")]


def scenario_slow(run):
    """7. Slow clients that trickle a request head while a second client is served."""
    a = run.args
    n = a.slow_clients
    limit_t = a.head_timeout
    interval = max(0.2, min(2.0, limit_t / 3.0))
    grace = a.close_grace
    out = Outcome(7, "%d slow clients trickle a request head; a second client is served beside them" % n)
    server, site = hostile_site(run, 7)
    attackers = []
    sel = selectors.DefaultSelector()
    prober = None
    try:
        out.figure("slow clients", "%d%s (client open-file limit %d of hard %d: one per slow client, %d kept back)"
                   % (n, "" if n == a.slow_clients_asked else ", cut from %d to fit" % a.slow_clients_asked,
                      a.fd_limit, a.fd_hard, CLIENT_FD_RESERVE))
        out.figure("server open-file limit", server_limit(server))
        out.figure("head sent", "%r, then one byte every %.1f s" % (SLOW_HEAD.decode(), interval))
        out.figure("head timeout expected", "%.1f s from the accept, then a 408 or a close" % limit_t)
        baseline = baseline_of(server)
        base_status = server.proc_status() or {}
        with Monitor(server) as mon:
            prober = Prober(server.port, probe_expects(site), server.server_string).start()
            t_open = time.monotonic()
            open_deadline = t_open + 60 + n / 50.0
            final_deadline = None
            last_connect = None
            trickle = collections.deque()
            launched = connecting = still_open = replaced = 0
            wanted = n
            connect_failures = collections.Counter()
            held_counts = None

            def end(r, how, now):
                nonlocal still_open, wanted, replaced
                r.state, r.end, r.closed_at = "closed", how, now
                sel.unregister(r.sock)
                r.sock.close()
                still_open -= 1
                # As an attacker keeps its connections: one the server ends before the head timeout
                # is opened again, while the first head timeout lasts (at most n times).
                if now - r.connected_at < limit_t - EARLY_SLACK and now < t_open + limit_t and replaced < n:
                    replaced += 1
                    wanted += 1

            while True:
                now = time.monotonic()
                while launched < wanted and connecting < SLOW_CONNECTING and now < open_deadline:
                    launched += 1
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.setblocking(False)
                    err = s.connect_ex((HOST, server.port))
                    if err not in (0, errno.EINPROGRESS):
                        s.close()
                        connect_failures["connect: " + errno.errorcode.get(err, str(err))] += 1
                        continue
                    r = _Slow()
                    r.sock, r.state, r.connected_at, r.closed_at = s, "connecting", None, None
                    r.data, r.sent, r.end, r.next_byte = b"", 0, None, None
                    attackers.append(r)
                    sel.register(s, selectors.EVENT_WRITE, r)
                    connecting += 1
                for key, events in sel.select(0.05):
                    r = key.data
                    now = time.monotonic()
                    if r.state == "connecting":
                        connecting -= 1
                        err = r.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if err:
                            connect_failures["connect: " + errno.errorcode.get(err, str(err))] += 1
                            r.state = "failed"
                            sel.unregister(r.sock)
                            r.sock.close()
                            continue
                        r.connected_at = now
                        last_connect = now
                        if final_deadline is not None:
                            final_deadline = max(final_deadline, now + limit_t + grace)
                        try:
                            r.sock.send(SLOW_HEAD)
                        except OSError as e:
                            connect_failures["first send: %s" % e] += 1
                        r.state = "holding"
                        still_open += 1
                        r.next_byte = now + interval
                        trickle.append(r)
                        sel.modify(r.sock, selectors.EVENT_READ, r)
                        continue
                    try:
                        data = r.sock.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except ConnectionResetError:
                        end(r, "reset", now)
                        continue
                    except OSError as e:
                        end(r, "error %s" % e, now)
                        continue
                    if not data:
                        end(r, "answered, then closed" if r.data else "closed without an answer", now)
                    elif len(r.data) < 65536:
                        r.data += data
                now = time.monotonic()
                while trickle and trickle[0].next_byte <= now:
                    r = trickle.popleft()
                    if r.state != "holding" or r.sent >= SLOW_MAX_TRICKLE:
                        continue
                    try:
                        r.sock.send(SLOW_TRICKLE[r.sent % len(SLOW_TRICKLE):][:1])
                        r.sent += 1
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        continue  # the server has gone from this one; its read tells how
                    r.next_byte += interval
                    trickle.append(r)
                if final_deadline is None and (launched >= wanted or now >= open_deadline) and connecting == 0:
                    final_deadline = (last_connect or now) + limit_t + grace
                    held_counts = server.counts()
                    out.figure("slow clients connected", "%d in %.1f s" % (
                        sum(1 for r in attackers if r.connected_at), now - t_open))
                    out.figure("server descriptors / threads with them held", "%s / %s" % held_counts)
                if now >= open_deadline and connecting:
                    for r in attackers:
                        if r.state == "connecting":
                            connect_failures["connect did not complete"] += 1
                            r.state = "failed"
                            sel.unregister(r.sock)
                            r.sock.close()
                    connecting = 0
                if final_deadline is not None and (now >= final_deadline or (
                        still_open == 0 and connecting == 0 and (launched >= wanted or now >= open_deadline))):
                    break
            t_end = time.monotonic()
            prober.stop()
            at_end = server.counts()
            left = [r for r in attackers if r.state == "holding"]
            out.figure("server descriptors / threads when the last was closed" if not left
                       else "server descriptors / threads at the deadline", "%s / %s" % at_end)
            for r in left:
                r.sock.close()
                sel.unregister(r.sock)
            ends = collections.Counter(r.end for r in attackers if r.end)
            out.figure("slow clients opened again after an early close", replaced)
            out.figure("slow clients closed by the server", "%d of %d (%s)" % (
                sum(ends.values()), len(attackers),
                ", ".join("%s %d" % kv for kv in ends.most_common()) or "none"))
            out.figure("slow clients still open %.0f s after the head timeout" % grace, len(left))
            if connect_failures:
                out.figure("slow clients that could not connect", ", ".join(
                    "%s %d" % kv for kv in connect_failures.most_common()))
            out.fail_more(sum(connect_failures.values()))
            closed = [r for r in attackers if r.end]
            after = [r.closed_at - r.connected_at for r in closed]
            out.figure("closed after its connect: min / median / max", spread(after))
            early = [x for x in after if x < limit_t - EARLY_SLACK]
            out.check(not early, "%d slow clients were closed before the head timeout (first after %.2f s)"
                      % (len(early), min(early) if early else 0))
            out.check(not left, "%d of %d slow clients were still open %.0f s after the head timeout"
                      % (len(left), len(attackers), grace))
            page = error_page(408, server.server_string)
            answered = [r for r in closed if r.data]
            bad = []
            for r in answered:
                try:
                    resp = Response(r.data)
                    if resp.status != 408 or resp.reason != REASONS[408] or resp.body != page:
                        bad.append("%d %s, %d body bytes" % (resp.status, resp.reason, len(resp.body)))
                except ValueError as e:
                    bad.append(str(e))
            out.figure("answers 408 Request Timeout with its page / other answers", "%d / %d" % (
                len(answered) - len(bad), len(bad)))
            for b in bad[:4]:
                out.fail("a slow client got another answer than 408: %s" % b)
            out.fail_more(len(bad) - 4)
            out.figure("attack, from the first connect to its end", "%.1f s" % (t_end - t_open))
            prober.figures(out, "second client: ")
            rss = mon.peak_rss - (base_status.get("VmRSS") or 0)
            out.figure("server memory with the slow clients", "+%s (%.0f KiB per slow client)" % (
                fmt_mib(rss), rss / max(1, n)))
            check_return(out, server, baseline, "after the slow clients")
        common_figures(out, server, mon, baseline)
    finally:
        if prober is not None:
            prober.stop()
        for r in attackers:
            try:
                r.sock.close()
            except OSError:
                pass
        sel.close()
        finish_server(out, server)
    return out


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


class _Stalled:
    __slots__ = ("sock", "port", "sent_at", "queued", "changed_at", "held", "closed_at", "how", "got", "ended")


def scenario_stall(run):
    """8. Clients that request a large body and never read it."""
    a = run.args
    n, limit_t = a.stall_clients, a.send_stall
    size = a.stall_mib * MIB
    out = Outcome(8, "%d clients request a %d MiB body and never read" % (n, a.stall_mib))
    server, site = hostile_site(run, 8)
    clients = []
    try:
        Pattern(random.Random(a.seed + 8)).write(site.path_of("/big.bin"), size, site.mtime)
        out.figure("send stall bound expected", "%.1f s without progress ends the connection" % limit_t)
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            request = request_bytes("GET", "/big.bin")

            def poll(now):
                """Follows each client's queued bytes and tells when the server let go of it."""
                table = tcp_table(server.port)
                for c in clients:
                    if c.closed_at is not None:
                        continue
                    mine = table.get((c.port, server.port))
                    theirs = table.get((server.port, c.port))
                    # A socket still in the accept queue has no inode; once a descriptor of the server
                    # holds it, it is closed when it leaves that state or loses its last descriptor.
                    if theirs is not None and theirs[0] == TCP_ESTABLISHED and theirs[3] != 0:
                        c.held = True
                    elif c.held:
                        c.closed_at = now
                        c.how = "gone" if theirs is None else ("state %d" % theirs[0] if theirs[3] else "released")
                        continue
                    # Bytes sent and not read: in the client's receive queue and the server's send
                    # queue (the close's FIN counts there too, so the close is told first).
                    queued = (mine[2] if mine else 0) + (theirs[1] if theirs else 0)
                    if queued != c.queued:
                        c.queued, c.changed_at = queued, now

            for i in range(n):
                c = _Stalled()
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                # A fixed small window: the server's send stalls soon and at a known point.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 128 * 1024)
                s.settimeout(10)
                try:
                    s.connect((HOST, server.port))
                    s.sendall(request)
                except OSError as e:
                    out.fail("client %d: %s" % (i, e))
                    s.close()
                    continue
                c.sock, c.port, c.sent_at = s, s.getsockname()[1], time.monotonic()
                c.queued, c.changed_at, c.held = -1, c.sent_at, False
                c.closed_at, c.how, c.got, c.ended = None, None, 0, None
                clients.append(c)
                poll(time.monotonic())
            held = None
            last_sent = max([c.sent_at for c in clients] or [time.monotonic()])
            deadline = last_sent + limit_t + a.close_grace + 10
            while time.monotonic() < deadline:
                now = time.monotonic()
                poll(now)
                if held is None and all(now - c.changed_at > 1.0 for c in clients):
                    held = server.counts()
                    out.figure("server descriptors / threads with the sends stalled", "%s / %s" % held)
                    out.figure("bytes queued per client when its send stalled", spread(
                        [c.queued / 1024.0 for c in clients], "KiB"))
                if all(c.closed_at is not None for c in clients):
                    break
                time.sleep(0.1)
            closed = [c for c in clients if c.closed_at is not None]
            stalls = [c.changed_at - c.sent_at for c in clients]
            out.figure("send stalled after the request: min / median / max", spread(stalls))
            after = sorted((c.closed_at - c.changed_at, c.port) for c in closed)
            out.figure("closed by the server", "%d of %d" % (len(closed), len(clients)))
            out.figure("closed after its send stalled: min / median / max", spread([x for x, _ in after]))
            for i in range(0, len(after), 10):
                out.figure("  closed after the stall, clients %d-%d" % (i + 1, min(len(after), i + 10)),
                           " ".join("%.1f" % x for x, _ in after[i:i + 10]) + " s")
            late_bound = limit_t + a.close_grace
            # The server's last progress comes after the request but cannot be seen exactly from here:
            # an acknowledgement that arrives late on a busy machine moves the queued count after it. So
            # the early bound counts from the request, which no stall can precede; the late bound from
            # the last change seen, which is never before the server's last progress by more than a poll.
            since_request = [c.closed_at - c.sent_at for c in closed]
            early = [x for x in since_request if x < limit_t - EARLY_SLACK]
            late = [x for x, _ in after if x > late_bound]
            out.check(not early, "%d clients were closed less than %.0f s after their request (first after %.1f s)"
                      % (len(early), limit_t, min(early) if early else 0))
            out.check(not late, "%d clients were closed more than %.0f s after their send stalled"
                      % (len(late), late_bound))
            out.check(len(closed) == len(clients), "%d of %d clients were not closed within %.0f s of their "
                      "send stalling" % (len(clients) - len(closed), len(clients), deadline - last_sent))
            # The server lets go on its own: its counts return while the clients still hold theirs.
            if len(closed) == len(clients):
                check_return(out, server, baseline, "with the clients still holding their sockets")
            else:
                out.figure("server descriptors / threads with the clients not closed", "%s / %s" % server.counts())
            # What arrived ends before the whole body: the connection was cut, not finished.
            drain_deadline = time.monotonic() + 30
            for c in closed:
                chunks = []
                try:
                    while time.monotonic() < drain_deadline:
                        c.sock.settimeout(max(0.1, drain_deadline - time.monotonic()))
                        piece = c.sock.recv(1 << 20)
                        if not piece:
                            c.ended = "end of stream"
                            break
                        chunks.append(piece)
                except socket.timeout:
                    c.ended = "no end"
                except OSError as e:
                    c.ended = "reset" if isinstance(e, ConnectionResetError) else str(e)
                data = b"".join(chunks)
                c.got = len(data)
                head = data.partition(b"\r\n\r\n")[0]
                if not head.startswith(b"HTTP/1.1 200 OK\r\n"):
                    out.fail("client %d: the answer does not start with 200 OK: %r" % (c.port, data[:80]))
                if c.ended == "no end":
                    out.fail("client %d: no end of stream after the server closed" % c.port)
                if c.got >= size:
                    out.fail("client %d: the whole body arrived although the connection was ended" % c.port)
            ends = collections.Counter(c.ended for c in closed)
            out.figure("read afterwards by the closed clients", "%s in all (%s)" % (
                spread([c.got / 1024.0 for c in closed], "KiB"),
                ", ".join("%s %d" % kv for kv in ends.most_common())))
            for c in clients:
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.sock.close()
            check_return(out, server, baseline, "after the clients closed")
        common_figures(out, server, mon, baseline)
    finally:
        for c in clients:
            try:
                c.sock.close()
            except OSError:
                pass
        finish_server(out, server)
    return out


# Names that Windows takes for devices, in any directory and with any extension.
DEVICE_TARGETS = ["/com1.txt", "/aux.txt", "/sub/aux.html", "/COM1:", "/AUX:", "/nul.txt"]
DEVICE_TIMEOUT = 5.0
DEVICE_CONCURRENCY = 8


class CyclePlan:
    """The expected answers taken in turn."""

    def __init__(self, items, server_string):
        self.items = items
        self.server_string = server_string
        self.next = 0

    def pick(self, rng):
        item = self.items[self.next % len(self.items)]
        self.next += 1
        return item


def scenario_devices(run):
    """9. One-shot requests for names of Windows devices."""
    a = run.args
    count = a.device_requests
    wine = run.under_wine
    out = Outcome(9, "%d one-shot requests for device names (%s)" % (
        count, "404 without an open" if wine else "ordinary files on Linux"))
    server, site = hostile_site(run, 9)
    try:
        expects = []
        for target in DEVICE_TARGETS:
            if wine:
                expects.append(Expect("404", request_bytes("GET", target), 404,
                                      {"Content-Type": None, "Content-Length": None},
                                      error_page(404, server.server_string)))
            else:
                site.add(target, ("the ordinary file %s\n" % target).encode())
                expects.append(site.expect_file(target))
        out.figure("targets, in turn", " ".join(DEVICE_TARGETS))
        out.figure("expected", "404 Not Found at once" if wine else "200 with the file (ordinary names)")
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            tally, seconds = run_requests(server.port, CyclePlan(expects, server.server_string), count,
                                          DEVICE_CONCURRENCY, a.seed + 9, time_limit=30 + count / 20.0,
                                          io_timeout=DEVICE_TIMEOUT)
            tally_figures(out, tally, seconds)
            out.figure("requests without an answer within %.0f s" % DEVICE_TIMEOUT,
                       tally.error_kinds.get("no end of answer within %d s" % DEVICE_TIMEOUT, 0))
            out.figure("requests not made (time limit)", tally.unfinished)
            out.check(tally.ok == count, "%d of %d requests answered rightly" % (tally.ok, count))
            counts = server.counts()
            out.figure("server descriptors / threads right after", "%s / %s" % counts)
            check_return(out, server, baseline, "after the requests")
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    return out


SCENARIOS = {1: scenario_mix, 2: scenario_idle, 3: scenario_abort, 4: scenario_fd_limit, 5: scenario_truncate,
             6: scenario_log, 7: scenario_slow, 8: scenario_stall, 9: scenario_devices}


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
