"""The load run's client engine: many one-request connections driven by one event loop
(run_requests, counted in a Tally and shown by tally_figures), and the second client that is served
beside a scenario's load, one timed request after another (Prober).

Part of the load run (load.py).
"""
import collections
import errno
import random
import re
import selectors
import socket
import struct
import threading
import time

from answers import HOST


# Descriptors the load process keeps for itself beside one per slow client.
CLIENT_FD_RESERVE = 300
IO_TIMEOUT = 60.0      # one exchange, from connect (or from the request, after a hold) to the end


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


def connect_with_window(port, receive_buffer):
    """A socket connected to the server at port, its receive buffer set to receive_buffer bytes (the
    kernel doubles it) and each of its calls bounded by 10 s; on a failure closed, the OSError raised."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.settimeout(10)
        s.connect((HOST, port))
    except OSError:
        s.close()
        raise
    return s


def reset_close(socks):
    """Closes each socket with a reset (a zero linger), as a client that gives up at once."""
    for s in socks:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()


def close_quietly(socks):
    """Closes each socket whatever state it is in: the last step of a scenario, after a failure too."""
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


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
PROBE_TIMEOUT = 10.0          # one request of the second client, connect to end of answer
PROBE_PAUSE = 0.05            # between two requests of the second client
PROBE_LATENCY_BOUND = 1.0     # 95 of 100 answers to the second client must come within this,
PROBE_WORST_BOUND = 3.0       # and every one within this: a loaded runner may hold one back a while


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
