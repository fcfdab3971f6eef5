"""Black-box tests of the request dispatcher, the response head and connection handling.

Every answer that the dispatcher makes itself (400, 403, 501, OPTIONS) is compared byte for byte,
with the Date line checked first and then put into the expected text. Access records are found by
the client's own port, which the record shows in its peer field.
"""
import contextlib
import datetime
import errno
import fcntl
import math
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
import unittest

from harness import (DAYS, HTTP_DATE, IO_TIMEOUT, LINE_ENDINGS, MONTHS, SERVER_STRING, STAMP, UNDER_WINE, Server,
                     command, console_text, error_page, exchange, parse_response, read_to_end, skip_under_wine,
                     wait_for)

PEER = "127.0.0.1"

ACCEPT_ERROR = re.compile(r"^Error: accept\(\) error \d+$")

# The line reader's note on standard error when a receive fails, and the code a receive gives on a
# connection that the peer has reset: ECONNRESET on Linux, WSAECONNRESET (10054) on Windows.
RECV_FAILED = re.compile(r"^recv\(\) failed: error (\d+)$")
RESET_ERROR = 10054 if UNDER_WINE else errno.ECONNRESET
# Wine's accept fails with WSAENOTCONN (10057) on a connection that was reset before it was taken.
WINE_ACCEPT_LOST = "Error: accept() error 10057"

# How long a test lets the peer stay quiet before it expects the server to have closed the
# connection (the server gives up after about 2 s of silence).
QUIET_WAIT = 5.0


def head_bytes(status_line, lines, date, server=True):
    """The head the server must send: status, the given lines, Server, Date, Connection, empty line."""
    out = status_line + "\r\n"
    for line in lines:
        out += line + "\r\n"
    if server:
        out += "Server: %s\r\n" % SERVER_STRING
    out += "Date: %s\r\nConnection: close\r\n\r\n" % date
    return out.encode("latin-1")


def send_segments(sock, segments, pause):
    """Sends each segment, pausing between them; None, or what went wrong."""
    for i, segment in enumerate(segments):
        if i:
            time.sleep(pause)
        try:
            sock.sendall(segment)
        except OSError as e:
            return "%s while sending segment %d" % (type(e).__name__, i + 1)
    return None


def servers_have_closed(socks, tries=10, pause=0.1):
    """Probes each connection with single bytes, the first byte on all of them at once. A server that
    has closed its socket answers that byte with a reset, so a later send is refused: True. A server
    still reading takes them all: False. One result per socket."""
    closed = [False] * len(socks)
    for i, s in enumerate(socks):
        try:
            s.send(b"x")
        except OSError:
            closed[i] = True
    for _ in range(tries):
        time.sleep(pause)
        for i, s in enumerate(socks):
            if not closed[i]:
                try:
                    s.send(b"x")
                except OSError:
                    closed[i] = True
    return closed


def header_block(eol, size):
    """Header lines of at least size bytes, then the empty line."""
    lines = []
    total = 0
    i = 0
    while total < size:
        line = b"X-Filler-%04d: " % i + b"y" * 48 + eol
        lines.append(line)
        total += len(line)
        i += 1
    return b"".join(lines) + eol


def reset_at_once(port):
    """Connects and closes with a reset (linger on, time 0) before sending anything."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.settimeout(IO_TIMEOUT)
        s.connect(("127.0.0.1", port))
    finally:
        s.close()


def server_has_taken(server_port, client_port):
    """True once the server's end of the connection from client_port holds no unread bytes (its
    receive queue in /proc/net/tcp, which shows Wine's sockets too, as they are Linux sockets)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            if int(local.split(":")[1], 16) == server_port and int(remote.split(":")[1], 16) == client_port:
                return int(queues.split(":")[1], 16) == 0
    return False


def server_has_accepted(server_port):
    """True once the server's listening socket has no connection left waiting to be accepted (its
    accept queue, which /proc/net/tcp shows as the receive queue of a socket in LISTEN)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if int(local.split(":")[1], 16) == server_port and state == "0A":
                return int(queues.split(":")[1], 16) == 0
    return False


def reset_after(srv, data=b"", pause=0.0):
    """Connects, sends data (then waits until the server has taken it), waits `pause` seconds and
    closes with a reset (linger on, time 0): the client's port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.settimeout(IO_TIMEOUT)
        s.connect(("127.0.0.1", srv.port))
        port = s.getsockname()[1]
        if data:
            s.sendall(data)
            deadline = time.monotonic() + IO_TIMEOUT
            while not server_has_taken(srv.port, port) and time.monotonic() < deadline:
                time.sleep(0.01)
        if pause:
            time.sleep(pause)
        return port
    finally:
        s.close()


@contextlib.contextmanager
def environment(**values):
    """Sets environment variables for the processes started inside the block."""
    old = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class DispatchCase(unittest.TestCase):
    def fetch(self, srv, data, half_close=False):
        """One request; checks the Date line against the clock and returns (Response, client port)."""
        before = time.time()
        raw, port = exchange(srv, data, half_close)
        after = time.time()
        r = parse_response(raw)
        date = r.header("Date")
        self.assertIsNotNone(date, "no Date line in %r" % r)
        self.assertHttpDate(date, before, after)
        self.assertEqual(r.header("Connection"), "close", "no Connection: close in %r" % r)
        return r, port

    def assertHttpDate(self, value, before, after):
        m = HTTP_DATE.match(value)
        self.assertIsNotNone(m, "Date %r is not 'Www, dd Mmm yyyy hh:mm:ss GMT'" % value)
        day, mday, month, year, hour, minute, second = m.groups()
        when = datetime.datetime(int(year), MONTHS.index(month) + 1, int(mday), int(hour), int(minute),
                                 int(second), tzinfo=datetime.timezone.utc)
        self.assertEqual(DAYS[when.weekday()], day, "day name of %r" % value)
        stamp = when.timestamp()
        self.assertGreaterEqual(stamp, math.floor(before) - 2, "Date %r is before the request" % value)
        self.assertLessEqual(stamp, after + 2, "Date %r is after the response" % value)

    def assertExact(self, r, status_line, lines=(), body=b"", server=True):
        self.assertEqual(r.raw, head_bytes(status_line, lines, r.header("Date"), server) + body)

    def record(self, srv, port):
        """The one access record of the connection from the given client port."""
        tag = ' : "%s:%d"' % (PEER, port)
        srv.wait_for_log(lambda lines: any(tag in l for l in lines))
        found = [l for l in srv.access_lines() if tag in l]
        self.assertEqual(len(found), 1, "access records for port %d: %r (log tail %r)"
                         % (port, found, srv.log_lines()[-5:]))
        return found[0]

    def assertRecord(self, srv, port, rest):
        """The record is the time stamp, the quoted peer, then `rest` (literal text) to its end."""
        rec = self.record(srv, port)
        self.assertRegex(rec, "^" + STAMP + re.escape(' : "%s:%d"' % (PEER, port) + rest) + "$")


class RefusedMethods(DispatchCase):
    # label, request line as sent before its line end
    ROWS = [
        ("lower-case GET", b"get / HTTP/1.1"),
        ("mixed-case GET", b"Get / HTTP/1.1"),
        ("POST", b"POST / HTTP/1.1"),
        ("GET alone", b"GET"),
        ("three characters", b"ABC"),
        ("HEAD alone (four characters)", b"HEAD"),
        ("OPTIONS without blank", b"OPTIONS"),
        ("lower-case OPTIONS", b"options * HTTP/1.1"),
        ("method without blank before the target", b"GET/ HTTP/1.1"),
        ("empty line", b""),
    ]

    def test_unknown_request_lines_get_a_501_head_without_page(self):
        with Server() as srv:
            srv.write("index.html", b"<p>home</p>")
            for label, line in self.ROWS:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(row=label, eol=eol_name):
                        r, port = self.fetch(srv, line + eol + b"Host: 127.0.0.1" + eol + eol)
                        self.assertExact(r, "HTTP/1.1 501 Not Implemented")
                        self.assertRecord(srv, port, " 501 Not Implemented : " + line.decode("ascii"))

    def test_client_that_sends_nothing_gets_a_501_head(self):
        with Server() as srv:
            r, port = self.fetch(srv, b"", half_close=True)
            self.assertExact(r, "HTTP/1.1 501 Not Implemented")
            self.assertRecord(srv, port, " 501 Not Implemented : ")

    def test_client_that_closes_at_once_leaves_a_501_record(self):
        with Server() as srv:
            srv.write("a.txt", b"still here\n")
            s = srv.connect()
            port = s.getsockname()[1]
            s.close()
            self.assertRecord(srv, port, " 501 Not Implemented : ")
            r, _ = self.fetch(srv, b"GET /a.txt HTTP/1.1\r\n\r\n")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, b"still here\n")


class BadRequest(DispatchCase):
    # label, request line, whether the page comes (GET) or not (HEAD)
    ROWS = [
        ("GET with two blanks", b"GET  / HTTP/1.1", True),
        ("GET and a blank alone", b"GET ", True),
        ("GET of a query alone", b"GET ?x=1 HTTP/1.1", True),
        ("HEAD with two blanks", b"HEAD  / HTTP/1.1", False),
        ("HEAD and a blank alone", b"HEAD ", False),
    ]

    def test_empty_target_gets_400(self):
        with Server() as srv:
            srv.write("index.html", b"<p>home</p>")
            for label, line, page in self.ROWS:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(row=label, eol=eol_name):
                        r, port = self.fetch(srv, line + eol + eol)
                        self.assertExact(r, "HTTP/1.1 400 Bad Request",
                                         body=error_page(400, "Bad Request") if page else b"")
                        self.assertRecord(srv, port, " 400 Bad Request : ")


class NoRequestLine(DispatchCase):
    """A first byte that no request line can begin with is refused at once, without waiting for a line
    end that another protocol may never send."""
    # label, bytes sent (each "<EOL>" becomes the line end); the peer keeps its side open
    ROWS = [
        ("TLS ClientHello, no LF", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(32))),
        ("TLS ClientHello's first byte alone", b"\x16"),
        ("SSL 2 hello", b"\x80\x2e\x01\x00\x02\x00\x15"),
        ("NUL, then a request line", b"\x00GET / HTTP/1.1<EOL><EOL>"),
        ("SOH, then a request line", b"\x01GET / HTTP/1.1<EOL><EOL>"),
        ("TAB, then a request line", b"\tGET / HTTP/1.1<EOL><EOL>"),
        ("ESC", b"\x1b[A<EOL><EOL>"),
        ("DEL", b"\x7fGET / HTTP/1.1<EOL><EOL>"),
        ("UTF-8 byte order mark, then a request line", b"\xef\xbb\xbfGET / HTTP/1.1<EOL><EOL>"),
        ("byte 0xFF", b"\xff<EOL>"),
    ]

    def test_impossible_first_byte_gets_400_at_once(self):
        with Server() as srv:
            srv.write("index.html", b"<p>home</p>")
            for label, sent in self.ROWS:
                endings = LINE_ENDINGS if b"<EOL>" in sent else LINE_ENDINGS[:1]
                for eol_name, eol in endings:
                    with self.subTest(row=label, eol=eol_name):
                        # The peer keeps its side open: the answer must not wait for more bytes.
                        r, port = self.fetch(srv, sent.replace(b"<EOL>", eol))
                        self.assertExact(r, "HTTP/1.1 400 Bad Request", body=error_page(400, "Bad Request"))
                        self.assertRecord(srv, port, " 400 Bad Request : ")

    def test_other_first_bytes_keep_their_answers(self):
        # label, request line, status
        rows = [
            ("an empty line", b"", 501),
            ("a method without its blank", b"GET/x HTTP/1.1", 501),
            ("a lower-case method", b"get / HTTP/1.1", 501),
            ("a blank first", b" GET / HTTP/1.1", 501),
            ("a digit first", b"1 / HTTP/1.1", 501),
            ("a request line", b"GET / HTTP/1.1", 200),
        ]
        with Server() as srv:
            srv.write("index.html", b"<p>home</p>")
            for label, line, status in rows:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(row=label, eol=eol_name):
                        r, _ = self.fetch(srv, line + eol + eol)
                        self.assertEqual(r.status, status, r.status_line)

    def test_first_byte_apart_from_the_rest_is_judged_alone(self):
        # The TLS byte comes in a receive of its own; the rest would come after the answer.
        with Server() as srv:
            with srv.connect() as s:
                port = s.getsockname()[1]
                s.sendall(b"\x16")
                r = parse_response(read_to_end(s))
            self.assertEqual(r.status_line, "HTTP/1.1 400 Bad Request")
            self.assertRecord(srv, port, " 400 Bad Request : ")


class Forbidden(DispatchCase):
    # label, target as sent, target as decoded
    ROWS = [
        ("parent segment", "/../outside", "/../outside"),
        ("escaped dots", "/%2e%2e/outside", "/../outside"),
        ("upper-case escaped dots", "/%2E%2E/outside", "/../outside"),
        ("dots and a blank alone", "/..%20/outside", "/.. /outside"),
        ("three dots alone", "/sub/.../a.txt", "/sub/.../a.txt"),
        ("parent segment that stays inside the root", "/sub/../a.txt", "/sub/../a.txt"),
        ("escaped slashes around the dots", "/sub%2f..%2fa.txt", "/sub/../a.txt"),
    ]

    def test_paths_with_two_dots_get_403(self):
        with Server() as srv:
            with open(os.path.join(srv.dir, "outside"), "wb") as f:
                f.write(b"secret outside the root")
            srv.write("a.txt", b"inside")
            srv.write("a..b", b"a name with two dots")
            srv.mkdir("sub")
            for label, target, decoded in self.ROWS:
                for method, page in (("GET", True), ("HEAD", False)):
                    for eol_name, eol in LINE_ENDINGS:
                        with self.subTest(row=label, method=method, eol=eol_name):
                            r, port = self.fetch(srv, ("%s %s HTTP/1.1" % (method, target)).encode() + eol + eol)
                            self.assertExact(r, "HTTP/1.1 403 Forbidden",
                                             body=error_page(403, "Forbidden") if page else b"")
                            self.assertRecord(srv, port, " %s ; 403 Forbidden : " % decoded)

    def test_dots_inside_a_name_are_an_ordinary_name(self):
        with Server() as srv:
            srv.write("a..b", b"a name with two dots")
            for method, body in (("GET", b"a name with two dots"), ("HEAD", b"")):
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(method=method, eol=eol_name):
                        r, port = self.fetch(srv, ("%s /a..b HTTP/1.1" % method).encode() + eol + eol)
                        self.assertEqual(r.status_line, "HTTP/1.1 200 OK")
                        self.assertEqual(r.body, body)
                        self.assertRecord(srv, port, " /a..b ; 200 OK : ")


class Options(DispatchCase):
    ROWS = [
        ("asterisk", b"OPTIONS * HTTP/1.1"),
        ("a path", b"OPTIONS /a.txt HTTP/1.1"),
        ("nothing after the blank", b"OPTIONS "),
    ]

    def test_options_gets_200_with_allow_and_public(self):
        with Server() as srv:
            srv.write("a.txt", b"not sent")
            for label, line in self.ROWS:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(row=label, eol=eol_name):
                        r, port = self.fetch(srv, line + eol + b"Host: 127.0.0.1" + eol + eol)
                        self.assertExact(r, "HTTP/1.1 200 OK",
                                         ["Allow: GET,HEAD", "Public: OPTIONS,GET,HEAD"])
                        self.assertRecord(srv, port, " 200 OK : OPTIONS")


class ResponseHead(DispatchCase):
    def test_file_head_order(self):
        # A zone far from UTC makes a Date taken from the local clock show.
        with environment(TZ="JST-9"), Server() as srv:
            srv.write("a.txt", b"hello\n")
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(eol=eol_name):
                    r, _ = self.fetch(srv, b"GET /a.txt HTTP/1.1" + eol + eol)
                    self.assertEqual(r.status_line, "HTTP/1.1 200 OK")
                    names = r.header_names()
                    self.assertEqual(names[0], "Content-Type", names)
                    self.assertEqual(names[-3:], ["Server", "Date", "Connection"], names)
                    self.assertEqual(r.header("Server"), SERVER_STRING)
                    self.assertEqual(r.header("Connection"), "close")
                    middle = names[1:-3]
                    self.assertIn("Last-Modified", middle)
                    self.assertIn("Content-Length", middle)
                    self.assertFalse({"Content-Type", "Server", "Date", "Connection"} & set(middle), names)
                    self.assertEqual(r.body, b"hello\n")

    def test_error_head_in_another_time_zone(self):
        with environment(TZ="JST-9"), Server() as srv:
            r, _ = self.fetch(srv, b"GET  / HTTP/1.1\r\n\r\n")
            self.assertExact(r, "HTTP/1.1 400 Bad Request", body=error_page(400, "Bad Request"))

    def test_without_server_name(self):
        with Server(["-nn"]) as srv:
            srv.write("a.txt", b"hello\n")
            rows = [
                ("400 page", b"GET  / HTTP/1.1", "HTTP/1.1 400 Bad Request", [], error_page(400, "Bad Request", "")),
                ("403 page", b"GET /../x HTTP/1.1", "HTTP/1.1 403 Forbidden", [], error_page(403, "Forbidden", "")),
                ("403 head only", b"HEAD /../x HTTP/1.1", "HTTP/1.1 403 Forbidden", [], b""),
                ("501", b"PUT / HTTP/1.1", "HTTP/1.1 501 Not Implemented", [], b""),
                ("OPTIONS", b"OPTIONS * HTTP/1.1", "HTTP/1.1 200 OK",
                 ["Allow: GET,HEAD", "Public: OPTIONS,GET,HEAD"], b""),
            ]
            for label, line, status_line, lines, body in rows:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(row=label, eol=eol_name):
                        r, _ = self.fetch(srv, line + eol + eol)
                        self.assertExact(r, status_line, lines, body, server=False)
            with self.subTest(row="file"):
                r, _ = self.fetch(srv, b"GET /a.txt HTTP/1.1\r\n\r\n")
                self.assertEqual(r.status, 200)
                self.assertNotIn("Server", r.header_names())
                self.assertEqual(r.header_names()[0], "Content-Type")
                self.assertEqual(r.header_names()[-2:], ["Date", "Connection"])
                self.assertEqual(r.body, b"hello\n")


class TargetDecoding(DispatchCase):
    # label, target as sent, name of the file it must serve
    ROWS = [
        ("escaped blank, query dropped", "/a%20b.txt?x=1", "a b.txt"),
        ("escape of a capital letter", "/%41bc.txt", "Abc.txt"),
        ("escapes in either case", "/%4a%4Ak.txt", "JJk.txt"),
        ("plus stays a plus", "/x+y.txt", "x+y.txt"),
        ("invalid escape stays", "/%zz", "%zz"),
        ("escape with a non-hex first digit stays", "/%g0", "%g0"),
        ("percent at the end stays", "/p%", "p%"),
        ("percent and one digit at the end stay", "/t%4", "t%4"),
        ("escaped slash", "/d%2Fin.txt", "d/in.txt"),
        ("hash is part of the name", "/h#1.txt", "h#1.txt"),
    ]

    def test_targets_are_decoded(self):
        with Server() as srv:
            for _, _, name in self.ROWS:
                srv.write(name, ("file " + name).encode("utf-8"))
            for label, target, name in self.ROWS:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(row=label, eol=eol_name):
                        r, port = self.fetch(srv, ("GET %s HTTP/1.1" % target).encode() + eol + eol)
                        self.assertEqual(r.status, 200, r)
                        self.assertEqual(r.body, ("file " + name).encode("utf-8"))
                        rec = self.record(srv, port)
                        self.assertIn(' : "%s:%d" /%s ' % (PEER, port, name), rec)
                        self.assertIn(" 200 OK : ", rec)

    def test_request_line_without_version(self):
        with Server() as srv:
            srv.write("a.txt", b"no version\n")
            for method, body in (("GET", b"no version\n"), ("HEAD", b"")):
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(method=method, eol=eol_name):
                        r, port = self.fetch(srv, method.encode() + b" /a.txt" + eol + eol)
                        self.assertEqual(r.status, 200, r)
                        self.assertEqual(r.body, body)
                        self.assertIn(' : "%s:%d" /a.txt ' % (PEER, port), self.record(srv, port))


class GracefulClose(DispatchCase):
    """Answers given before the request's header lines were read end in a clean end of stream."""

    # label, request line, expected status, expected body
    ANSWERS = [
        ("400", b"GET  / HTTP/1.1", 400, error_page(400, "Bad Request")),
        ("403", b"GET /../outside HTTP/1.1", 403, error_page(403, "Forbidden")),
        ("501", b"POST / HTTP/1.1", 501, b""),
        ("OPTIONS", b"OPTIONS * HTTP/1.1", 200, b""),
    ]

    def check_answer(self, end, status, body):
        """Checks an answer read to its end (a StreamEnd): a clean end of stream after it."""
        self.assertIsNone(end.problem(), "after %d bytes: %r" % (len(end.data), end.data[:120]))
        r = parse_response(end.data)
        self.assertEqual(r.status, status, r)
        self.assertEqual(r.body, body)

    def test_large_unread_header_block(self):
        with Server() as srv:
            for label, line, status, body in self.ANSWERS:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(row=label, eol=eol_name):
                        with srv.connect() as s:
                            error = send_segments(s, [line + eol + header_block(eol, 8192)], 0)
                            self.assertIsNone(error)
                            end = read_to_end(s, ending=True)
                            self.check_answer(end, status, body)

    def test_header_lines_that_come_after_a_pause(self):
        with Server() as srv:
            for label, line, status, body in self.ANSWERS:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(row=label, eol=eol_name):
                        segments = [line + eol + b"Host: 127.0.0.1" + eol,
                                    header_block(eol, 3000)[:-len(eol)],
                                    b"X-Last: 1" + eol + eol]
                        with srv.connect() as s:
                            error = send_segments(s, segments, 0.3)
                            self.assertIsNone(error)
                            end = read_to_end(s, ending=True)
                            self.check_answer(end, status, body)

    def test_quiet_peer_that_never_closes_is_let_go(self):
        with Server() as srv:
            rows = [self.ANSWERS[1], self.ANSWERS[2]]
            open_socks = []
            try:
                for label, line, status, body in rows:
                    s = srv.connect()
                    open_socks.append(s)
                    self.assertIsNone(send_segments(s, [line + b"\r\n" + header_block(b"\r\n", 4096)], 0))
                    end = read_to_end(s, ending=True)
                    with self.subTest(row=label):
                        self.check_answer(end, status, body)
                # Both peers now stay quiet without closing; the server must give up on them.
                time.sleep(QUIET_WAIT)
                for (label, _, _, _), closed in zip(rows, servers_have_closed(open_socks)):
                    with self.subTest(row=label):
                        self.assertTrue(closed, "connection still open %s s after the peer went quiet" % QUIET_WAIT)
            finally:
                for s in open_socks:
                    s.close()

    def test_many_closing_connections_at_once(self):
        """A trickling peer that came first does not hold up the quiet ones behind it, and answers
        go on while many connections are being closed."""
        quiet_count = 40
        with Server() as srv:
            srv.write("a.txt", b"served while closing\n")
            socks = []
            stop_trickle = threading.Event()
            try:
                trickler = srv.connect()
                socks.append(trickler)
                self.assertIsNone(send_segments(trickler, [b"POST / HTTP/1.1\r\n"], 0))
                self.check_answer(read_to_end(trickler, ending=True), 501, b"")
                trickling_since = time.monotonic()
                # The trickler sends a byte every half second from its answer on, on a thread of its
                # own: while the quiet ones are made too, which on a loaded runner (Wine, two cores)
                # takes longer than the 2 s after which the server lets a quiet peer go.
                refused_at = []  # seconds after trickling_since at which a byte was refused

                def trickle():
                    while not stop_trickle.wait(0.5):
                        try:
                            trickler.send(b"x")
                        except OSError:
                            refused_at.append(time.monotonic() - trickling_since)
                            return

                trickling = threading.Thread(target=trickle, daemon=True)
                trickling.start()
                quiet = []
                for i in range(quiet_count):
                    s = srv.connect()
                    socks.append(s)
                    quiet.append(s)
                    line, status, body = self.ANSWERS[i % len(self.ANSWERS)][1:]
                    self.assertIsNone(send_segments(s, [line + b"\r\n" + header_block(b"\r\n", 4096)], 0))
                    end = read_to_end(s, ending=True)
                    with self.subTest(quiet=i):
                        self.check_answer(end, status, body)
                    if i % 4 == 0:
                        r, _ = self.fetch(srv, b"GET /a.txt HTTP/1.1\r\n\r\n")
                        self.assertEqual(r.body, b"served while closing\n")
                # The trickler keeps sending while the others stay quiet.
                time.sleep(QUIET_WAIT)
                for i, closed in enumerate(servers_have_closed(quiet)):
                    with self.subTest(quiet=i):
                        self.assertTrue(closed, "quiet connection still open %s s later" % QUIET_WAIT)
                stop_trickle.set()
                trickling.join(IO_TIMEOUT)
                # Where a slow runner has used up most of the trickler's 10 s, its end proves nothing.
                if refused_at and refused_at[0] < 8.0:
                    self.fail("the trickler was let go %.1f s after its answer, while it sent a byte every "
                              "half second" % refused_at[0])
                if time.monotonic() - trickling_since < 8.0:
                    self.assertEqual(servers_have_closed([trickler]), [False],
                                     "the trickler is still read within its 10 s")
            finally:
                stop_trickle.set()
                for s in socks:
                    s.close()

    def test_peer_that_keeps_sending_is_let_go(self):
        with Server() as srv:
            with srv.connect() as s:
                self.assertIsNone(send_segments(s, [b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"], 0))
                end = read_to_end(s, ending=True)
                self.check_answer(end, 501, b"")
                # One byte every half second for at most 30 s: the server stops reading after about
                # 10 s in all, and a byte sent after that is refused.
                refused = False
                for _ in range(60):
                    try:
                        s.send(b"x")
                    except OSError:
                        refused = True
                        break
                    time.sleep(0.5)
                self.assertTrue(refused, "the server kept reading a trickling peer for 30 s")
            r, _ = self.fetch(srv, b"OPTIONS * HTTP/1.1\r\n\r\n")
            self.assertEqual(r.status, 200)


class Connections(DispatchCase):
    def test_many_connections_at_once(self):
        count = 64
        with Server() as srv:
            srv.write("a.txt", b"shared\n")
            socks = []
            try:
                # Every connection holds an unfinished request: the file responder waits for the rest
                # of its header block, so a server that served one at a time would stay on the first.
                for i in range(count):
                    s = srv.connect()
                    socks.append(s)
                    eol = LINE_ENDINGS[i % 2][1]
                    s.sendall(b"GET /a.txt HTTP/1.1" + eol + b"Host: 127.0.0.1" + eol)
                ports = [s.getsockname()[1] for s in socks]
                order = list(range(count - 1, -1, -1))
                for i in order:
                    socks[i].sendall(LINE_ENDINGS[i % 2][1])
                    r = parse_response(read_to_end(socks[i]))
                    with self.subTest(client=i):
                        self.assertEqual(r.status, 200)
                        self.assertEqual(r.body, b"shared\n")
            finally:
                for s in socks:
                    s.close()
            srv.wait_for_log(lambda lines: len([l for l in lines if " : " in l]) >= count)
            for i, port in enumerate(ports):
                with self.subTest(record=i):
                    self.assertIn(" 200 OK : ", self.record(srv, port))

    def test_clients_that_reset_at_once_do_not_stop_the_server(self):
        with Server() as srv:
            srv.write("a.txt", b"alive\n")
            for round_ in range(3):
                for _ in range(100):
                    reset_at_once(srv.port)
                with self.subTest(round=round_):
                    r, _ = self.fetch(srv, b"GET /a.txt HTTP/1.1\r\n\r\n")
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, b"alive\n")
                    self.assertIsNone(srv.proc.poll(), "the server has ended")
            self.assertFalse([l for l in srv.log_lines() if l.startswith("Critical: ")], srv.log_lines()[-5:])
            self.assertEqual(srv.stop(), 0)


    def test_clients_that_reset_leave_a_501_record_and_a_receive_error(self):
        # Each reset connection that the server took leaves a 501 record with an empty request line
        # and, from the line reader's failed receive, one "recv() failed" line with the code of a reset.
        # Under Wine a reset that comes while no receive waits on the socket (or while a wait for input
        # does) is taken off the socket by Wine, whose recv then returns 0 as for a clean close; the
        # socket layer still reports it as the failure it is. Under Wine, and there only, a client reset
        # before the server took it leaves no record: Wine's accept fails with WSAENOTCONN instead.
        rows = [
            ("at once", b"", 0.0, 20),
            ("a moment after connecting", b"", 0.001, 30),
            ("while the server waits for the rest of the request line", b"GET /a.txt HT", 0.05, 10),
        ]
        if not os.path.exists("/proc/net/tcp"):
            rows = rows[:2]
        with Server() as srv:
            srv.write("a.txt", b"alive\n")
            lines_before = 0
            for label, data, pause, count in rows:
                with self.subTest(row=label):
                    # A reset frees the client's port at once, so a later row may use it again: only
                    # the log lines written since the row began are looked at.
                    log_start = len(srv.log_lines())
                    ports = [reset_after(srv, data, pause) for _ in range(count)]
                    tags = [' : "%s:%d"' % (PEER, port) for port in ports]

                    def outcome(lines):
                        new = lines[log_start:]
                        records = [l for l in new if " : " in l and not l.startswith("---")]
                        return records, sum(1 for l in new if l == WINE_ACCEPT_LOST)
                    lines = srv.wait_for_log(lambda ls: len(outcome(ls)[0]) + outcome(ls)[1] >= count)
                    records, lost = outcome(lines)
                    for rec in records:
                        self.assertTrue(any(rec.endswith(tag + " 501 Not Implemented : ") for tag in tags), rec)
                    if UNDER_WINE and data == b"":
                        self.assertEqual(len(records) + lost, count, "records %r, log tail %r"
                                         % (records, lines[-5:]))
                    else:
                        self.assertEqual((len(records), lost), (count, 0), "log tail %r" % lines[-5:])
                    # The reader writes its line before the answer and the record; the pipe may lag.
                    deadline = time.monotonic() + IO_TIMEOUT
                    while True:
                        err = [l for l in console_text(bytes(srv.err)).splitlines() if RECV_FAILED.match(l)]
                        if len(err) - lines_before >= len(records) or time.monotonic() > deadline:
                            break
                        time.sleep(0.02)
                    new_lines = err[lines_before:]
                    lines_before = len(err)
                    self.assertEqual(new_lines, ["recv() failed: error %d" % RESET_ERROR] * len(records),
                                     "one line for each of the %d records" % len(records))
            r, _ = self.fetch(srv, b"GET /a.txt HTTP/1.1\r\n\r\n")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, b"alive\n")
            self.assertEqual(srv.stop(), 0)
            err = console_text(bytes(srv.err)).splitlines()
            self.assertEqual([l for l in err if l.strip()], ["recv() failed: error %d" % RESET_ERROR] * lines_before)

    @skip_under_wine("the descriptor limit is set on the Linux process, which Wine's own use of descriptors blurs")
    @unittest.skipUnless(hasattr(resource, "prlimit") and os.path.isdir("/proc/self/fd"),
                         "needs prlimit and /proc to limit the server's descriptors")
    def test_running_out_of_descriptors_does_not_stop_the_server(self):
        with Server() as srv:
            srv.write("a.txt", b"alive\n")
            # Leave the server three descriptors to spare, then hold more connections than that.
            fd_dir = "/proc/%d/fd" % srv.proc.pid
            in_use = len(os.listdir(fd_dir))
            limit = in_use + 3
            resource.prlimit(srv.proc.pid, resource.RLIMIT_NOFILE, (limit, limit))
            idle = []
            try:
                for _ in range(8):
                    idle.append(srv.connect())
                idle_ports = [s.getsockname()[1] for s in idle]
                lines = srv.wait_for_log(lambda ls: any(ACCEPT_ERROR.match(l) for l in ls))
                self.assertTrue(any(ACCEPT_ERROR.match(l) for l in lines), "no accept error logged: %r" % lines[-5:])
                self.assertIsNone(srv.proc.poll(), "the server has ended")
            finally:
                for s in idle:
                    s.close()
            # The held connections end and the server takes the waiting ones; once their descriptors
            # are given back, a new request (a socket and a file) must be served.
            for port in idle_ports:
                self.assertRecord(srv, port, " 501 Not Implemented : ")
            deadline = time.monotonic() + IO_TIMEOUT
            while len(os.listdir(fd_dir)) > in_use and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertLessEqual(len(os.listdir(fd_dir)), in_use, "the server holds descriptors of closed connections")
            r, _ = self.fetch(srv, b"GET /a.txt HTTP/1.1\r\n\r\n")
            self.assertEqual(r.status, 200, srv.log_lines()[-6:])
            self.assertEqual(r.body, b"alive\n")
            self.assertFalse([l for l in srv.log_lines() if l.startswith("Critical: ")], srv.log_lines()[-5:])
            self.assertEqual(srv.stop(), 0)

    @skip_under_wine("the descriptors are the Wine process's, which Wine's own use of them blurs")
    @unittest.skipUnless(os.path.isdir("/proc/self/fd") and hasattr(fcntl, "F_SETPIPE_SZ"),
                         "needs /proc and pipes of a size that can be set")
    def test_the_descriptors_kept_at_rest_are_held_when_the_port_is_told(self):
        """Once the line that tells the port is written, the server holds every descriptor that it
        keeps at rest: a client that counts them then (as the test above does to set a limit) finds
        what it will find later. The server is held inside that line's write to standard output, a
        pipe that the lines before it have filled, so the count is taken at that very point."""
        with Server() as first:
            banner = bytes(first.out)
        banner = banner[:banner.index(b"--- Listening on port")]
        srv = Server()
        try:
            srv.write("a.txt", b"at rest\n")
            read_end, write_end = os.pipe()
            try:
                fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
                room = fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ)
                os.write(write_end, b"#" * (room - len(banner)))
                srv.proc = subprocess.Popen(command(srv.args), cwd=srv.cwd, stdin=subprocess.DEVNULL,
                                            stdout=write_end, stderr=subprocess.DEVNULL)
            finally:
                os.close(write_end)
            out = bytearray()
            told = "--- Listening on port %d ---" % srv.port
            # The log has the line before standard output: the server now waits for room in the pipe.
            lines = srv.wait_for_log(lambda ls: told in ls or srv.proc.poll() is not None)
            self.assertIn(told, lines, "the server did not tell its port")
            at_the_line = srv.fds()
            waiting = struct.unpack("i", fcntl.ioctl(read_end, termios.FIONREAD, b"\0" * 4))[0]
            self.assertEqual(waiting, room, "the pipe is full: the server waits in the line's write")

            def pump():
                for chunk in iter(lambda: os.read(read_end, 4096), b""):
                    out.extend(chunk)
            reader = threading.Thread(target=pump, daemon=True)
            reader.start()
            # An answer shows that the server went on past the line and accepts.
            r, _ = self.fetch(srv, b"GET /a.txt HTTP/1.1\r\n\r\n")
            self.assertEqual(r.body, b"at rest\n")
            # The connection's own descriptors go once the close has reached the server.
            wait_for(lambda: srv.fds() == at_the_line, IO_TIMEOUT, pause=0.05)
            self.assertEqual(srv.fds(), at_the_line, "descriptors when the port was told, and at rest: %r"
                             % sorted(srv.fd_targets()))
            srv.signal()
            self.assertEqual(srv.proc.wait(IO_TIMEOUT), 0, "a clean stop")
            reader.join(IO_TIMEOUT)
            self.assertIn(told.encode() + b"\n", bytes(out))
        finally:
            srv.close()
            os.close(read_end)


class Stop(DispatchCase):
    STOP_WAIT = 10.0

    def test_interrupt_stops_the_server(self):
        rows = [
            ("idle", None),
            ("a client that sends nothing", b""),
            ("an unfinished request", b"GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"),
            ("a connection being closed", b"POST / HTTP/1.1\r\n"),
        ]
        for label, data in rows:
            with self.subTest(row=label), Server() as srv:
                srv.write("a.txt", b"x")
                with contextlib.ExitStack() as stack:
                    if data is not None:
                        s = stack.enter_context(srv.connect())
                        if data:
                            s.sendall(data)
                        if data.startswith(b"POST"):
                            self.assertTrue(read_to_end(s).startswith(b"HTTP/1.1 501 "))
                        else:
                            # The signal comes once a thread of the server holds the connection (and
                            # has read what was sent), as the row says: waited for, not slept through.
                            port = s.getsockname()[1]
                            self.assertTrue(wait_for(lambda: server_has_accepted(srv.port)
                                                     and server_has_taken(srv.port, port), IO_TIMEOUT, pause=0.01),
                                            "the server took the connection")
                    srv.signal()
                    self.assertEqual(srv.wait(self.STOP_WAIT), 0)
                self.assertIn("--- %s terminated cleanly ---" % SERVER_STRING, srv.log_lines())

    def test_signal_the_moment_the_server_listens_stops_it_on_every_start(self):
        # The listener's first wait comes right after its "Listening on port" line, and the harness
        # signals as soon as it reads that line: every start puts the signal close to that first wait.
        # Under Wine only SIGINT can be sent from outside (no SIGTERM; SIGBREAK is Windows' own), and
        # a start there takes seconds.
        kinds = [("SIGINT", signal.SIGINT, "Caught signal SIGINT")]
        if not UNDER_WINE:
            kinds += [("SIGTERM", signal.SIGTERM, "Caught signal SIGTERM"),
                      ("SIGQUIT", signal.SIGQUIT, "Caught signal SIGQUIT")]
        starts = 3 if UNDER_WINE else 15
        for label, sig, line in kinds:
            for start in range(starts):
                with self.subTest(signal=label, start=start), Server() as srv:
                    srv.signal(sig)
                    self.assertEqual(srv.wait(self.STOP_WAIT), 0)
                    self.assertEqual(srv.log_lines()[-2:], [line, "--- %s terminated cleanly ---" % SERVER_STRING])


if __name__ == "__main__":
    unittest.main()
