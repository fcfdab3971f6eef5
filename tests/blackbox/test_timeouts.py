"""Black-box tests of the server's two timeouts, with their real values.

The request head (the request line through the empty line) must have arrived 60 s after the accept,
counted in total, not per byte; a client that is late gets 408 Request Timeout with its page and an
access record, and the connection is closed. A send that makes no progress for 60 s ends the
connection. Every case runs at the same time against one server, so the suite lasts about one timeout
(60-75 s); meanwhile other clients are answered as usual.
"""
import os
import select
import socket
import threading
import time
import unittest

from harness import (LINE_ENDINGS, ServerSuite, error_page, parse_access_record, parse_response, read_to_end,
                     request_bytes)

PEER = "127.0.0.1"

# The two bounds the server was built with: 60 s each, unless a test build shortened them (ctest passes
# the build's settings on; run by hand, the suite expects the real values).
HEAD_TIMEOUT = int(os.environ.get("QD_HEAD_TIMEOUT_MS", "60000")) / 1000.0
SEND_STALL = int(os.environ.get("QD_SEND_STALL_MS", "60000")) / 1000.0
# The window in which a late head's answer is expected: the server counts from the accept, which comes
# after the client's connect began; the slack above allows for a loaded machine.
EARLIEST = HEAD_TIMEOUT * 58 / 60
LATEST = HEAD_TIMEOUT + 15
# A trickling client sends one byte of its head this often: about 30 bytes before the time is up.
TRICKLE_GAP = HEAD_TIMEOUT / 30
# How often another client is served while the slow ones wait.
PROBE_GAP = HEAD_TIMEOUT / 12
# A client that has not read by STILL_SERVED_AT finds the whole body still on its way; one that starts
# reading at GONE_BY finds the server gone, after the bytes it had buffered.
STILL_SERVED_AT = max(SEND_STALL - 5, SEND_STALL / 2)
GONE_BY = SEND_STALL + 8
# How long every client here waits for the server before it stops on its own.
CLIENT_LIMIT = max(HEAD_TIMEOUT, SEND_STALL) + 30

INDEX = b"<html><body>the index</body></html>\n"
BIG_SIZE = 64 << 20
# What a stalled client lets the system buffer for it, so that "less than the body" means much less.
CLIENT_RECEIVE_BUFFER = 256 << 10


class Client(threading.Thread):
    """One client on a thread of its own; what it saw is kept in its fields for the tests."""

    def __init__(self, label, port):
        super().__init__(daemon=True)
        self.label = label
        self.port = port
        self.client_port = None
        self.problem = None
        self.start_time = None
        self.data = b""
        self.count = 0
        self.end = None
        self.end_time = None

    def run(self):
        self.start_time = time.monotonic()
        try:
            with self.connect() as s:
                self.client_port = s.getsockname()[1]
                self.talk(s)
        except OSError as e:
            self.problem = "%s: %s" % (type(e).__name__, e)

    def connect(self):
        return socket.create_connection((PEER, self.port), timeout=10)

    def elapsed(self):
        return self.end_time - self.start_time

    def read_from(self, s, until, keep=1 << 20):
        """Reads until the server ends the stream or the monotonic time `until`; keeps the first `keep`
        bytes, the count of all, how it ended ("eof", "reset" or "no end") and when."""
        end = read_to_end(s, until=until, keep=keep, ending=True)
        self.data, self.count, self.end, self.end_time = end.data, end.count, end.how, end.when


class HeadClient(Client):
    """Sends `pieces` of a head, each `gap` seconds after the one before (with gap 0, all at once),
    stops early once the server answers, and reads to the end."""

    def __init__(self, label, port, pieces, gap=0.0):
        super().__init__(label, port)
        self.pieces = pieces
        self.gap = gap
        self.sent = 0

    def talk(self, s):
        until = self.start_time + CLIENT_LIMIT
        for i, piece in enumerate(self.pieces):
            if i and self.gap:
                ready, _, _ = select.select([s], [], [], self.gap)
                if ready:
                    break  # the server has answered or closed: no more to send
            try:
                s.sendall(piece)
            except OSError:
                break
            self.sent += len(piece)
        self.read_from(s, until)


class StalledClient(Client):
    """Asks for the big file, reads nothing until `read_at` seconds after its start, then reads to the end."""

    def __init__(self, label, port, read_at):
        super().__init__(label, port)
        self.read_at = read_at

    def connect(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, CLIENT_RECEIVE_BUFFER)
        s.settimeout(10)
        s.connect((PEER, self.port))
        return s

    def talk(self, s):
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: stalled\r\n\r\n")
        time.sleep(max(0.0, self.start_time + self.read_at - time.monotonic()))
        self.read_from(s, self.start_time + CLIENT_LIMIT, keep=4096)


class Prober(threading.Thread):
    """Asks for /index.html every few seconds while the slow clients hold their connections."""

    def __init__(self, port, holders):
        super().__init__(daemon=True)
        self.port = port
        self.holders = holders
        self.results = []  # (seconds since the start, the answer's bytes or what went wrong)

    def run(self):
        start = time.monotonic()
        while time.monotonic() - start < CLIENT_LIMIT and any(h.is_alive() for h in self.holders):
            at = time.monotonic() - start
            try:
                with socket.create_connection((PEER, self.port), timeout=5) as s:
                    s.sendall(b"GET /index.html HTTP/1.1\r\nHost: probe\r\n\r\n")
                    end = read_to_end(s, 5, ending=True)
                self.results.append((at, end.data if end.how == "eof" else "%s after %r" % (end.how, end.data[:100])))
            except OSError as e:
                self.results.append((at, "%s: %s" % (type(e).__name__, e)))
            time.sleep(PROBE_GAP)


def head_rows():
    """(label, pieces, gap): the heads that do not come in time."""
    rows = [
        ("sends nothing", [], 0.0),
        ("part of the request line", [b"GET /index.ht"], 0.0),
    ]
    for name, eol in LINE_ENDINGS:
        head = request_bytes("GET", "/index.html", ["Host: 127.0.0.1"], eol)
        rows += [
            ("%s: the request line, then part of a header line" % name,
             [b"GET /index.html HTTP/1.1" + eol + b"Host: 12"], 0.0),
            ("%s: the request line and a header line, no empty line" % name,
             [b"GET /index.html HTTP/1.1" + eol + b"Host: 127.0.0.1" + eol], 0.0),
            # About 30 bytes before the time is up: past the request line, not to the head's end.
            ("%s: one byte every %g s" % (name, TRICKLE_GAP), [head[i:i + 1] for i in range(len(head))],
             TRICKLE_GAP),
        ]
    return rows


class Timeouts(ServerSuite):
    @classmethod
    def setUpClass(cls):
        cls.suite_server()
        cls.srv.write("index.html", INDEX)
        with open(os.path.join(cls.srv.root, "big.bin"), "wb") as f:
            f.truncate(BIG_SIZE)
        cls.srv.start()
        port = cls.srv.port
        cls.heads = [HeadClient(label, port, pieces, gap) for label, pieces, gap in head_rows()]
        cls.stalled = [
            StalledClient("reads from %g s on" % STILL_SERVED_AT, port, STILL_SERVED_AT),
            StalledClient("reads from %g s on" % GONE_BY, port, GONE_BY),
        ]
        for c in cls.heads + cls.stalled:
            c.start()
        # Every slow client holds its connection before the first probe: waited for, as each
        # client's connect (a client whose connect failed has its problem noted instead).
        deadline = time.monotonic() + 20
        while (not all(c.client_port is not None or c.problem is not None for c in cls.heads + cls.stalled)
               and time.monotonic() < deadline):
            time.sleep(0.01)
        cls.prober = Prober(port, cls.heads + cls.stalled)
        cls.prober.start()

    @classmethod
    def tearDownClass(cls):
        # The clients end first; then the suite's server is stopped (and its status checked).
        for t in cls.heads + cls.stalled + [cls.prober]:
            t.join(CLIENT_LIMIT + 10)

    def record_of(self, client_port):
        tag = '"%s:%d"' % (PEER, client_port)
        lines = self.srv.wait_for_log(lambda ls: any(tag in l for l in ls))
        found = [l for l in lines if tag in l and " : " in l and not l.startswith("---")]
        return found

    def test_late_heads_get_408_at_the_timeout(self):
        for c in self.heads:
            c.join(CLIENT_LIMIT + 10)
        for c in self.heads:
            with self.subTest(row=c.label):
                self.assertIsNone(c.problem)
                self.assertEqual(c.end, "eof", "the server closes cleanly after its answer")
                self.assertGreaterEqual(c.elapsed(), EARLIEST, "answered before the head's time was up")
                self.assertLessEqual(c.elapsed(), LATEST, "answered long after the head's time was up")
                r = parse_response(c.data)
                self.assertEqual(r.status_line, "HTTP/1.1 408 Request Timeout")
                self.assertEqual(r.body, error_page(408, "Request Timeout"))
                self.assertIsNotNone(r.header("Date"))
                found = self.record_of(c.client_port)
                self.assertEqual(len(found), 1, "one access record: %r" % found)
                rec = parse_access_record(found[0])
                self.assertIsNotNone(rec, "not an access record: %r" % found[0])
                self.assertEqual((rec["code"], rec["reason"]), ("408", "Request Timeout"))
        trickled = [c for c in self.heads if c.gap]
        for c in trickled:
            with self.subTest(row=c.label + ": sent"):
                self.assertGreater(c.sent, 20, "the trickle went on through the wait")
                self.assertLess(c.sent, sum(len(p) for p in c.pieces), "the head never became whole")
        self.assertNotIn("recv() failed", self.srv.stderr_text(), "a late head is no failed receive")

    def test_stalled_send_ends_the_connection(self):
        for c in self.stalled:
            c.join(CLIENT_LIMIT + 10)
        early, late = self.stalled
        with self.subTest(row=early.label):
            self.assertIsNone(early.problem)
            self.assertEqual(early.end, "eof")
            r = parse_response(early.data)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Length"), str(BIG_SIZE))
            head_length = early.data.find(b"\r\n\r\n") + 4
            self.assertEqual(early.count - head_length, BIG_SIZE,
                             "a client that reads within the stall bound gets the whole body")
        with self.subTest(row=late.label):
            self.assertIsNone(late.problem)
            self.assertIn(late.end, ("eof", "reset"), "the server has closed the connection")
            self.assertLessEqual(late.elapsed(), LATEST)
            self.assertTrue(late.data.startswith(b"HTTP/1.1 200 OK\r\n"), late.data[:100])
            self.assertLess(late.count, BIG_SIZE // 2,
                            "only what the system had buffered came, not the rest of the body")

    def test_other_clients_are_answered_meanwhile(self):
        self.prober.join(CLIENT_LIMIT + 10)
        self.assertGreaterEqual(len(self.prober.results), 8, "probes through the whole wait")
        for at, answer in self.prober.results:
            with self.subTest(row="probe at %.0f s" % at):
                self.assertIsInstance(answer, bytes, answer)
                r = parse_response(answer)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, INDEX)


if __name__ == "__main__":
    unittest.main()
