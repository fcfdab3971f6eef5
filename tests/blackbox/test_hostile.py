"""Hostile clients and hostile roots: heads that never end, over-long header lines, objects in the
root that are no files, and a server short of descriptors."""
import os
import unittest

from harness import (LINE_ENDINGS, UNDER_VALGRIND, Server, ServerSuite, error_page as page,
                     parse_access_record, parse_response, read_to_end, request_bytes, skip_under_wine, wait_for)

DATA = bytes((i * 7 + 3) % 251 for i in range(1000))
INDEX = b"<html>the index</html>\n"
# Long enough that an answer that waits on a pipe or streams a device shows as a timeout.
ANSWER_TIMEOUT = 5.0


def open_idle(srv, count, eol):
    """Connections that each sent the start of a head and then nothing more."""
    idle = []
    try:
        for _ in range(count):
            s = srv.connect()
            s.sendall(b"GET /index.html HTTP/1.1" + eol + b"X")
            idle.append(s)
    except BaseException:
        close_all(idle)
        raise
    return idle


def close_all(sockets):
    for s in sockets:
        try:
            s.close()
        except OSError:
            pass


class IdleHeads(unittest.TestCase):
    # More than the 512 streams the Windows C runtime allows by default.
    COUNT = 520

    def test_idle_connections_hold_no_file(self):
        with Server() as srv:
            srv.write("index.html", INDEX)
            srv.write("a.bin", DATA)
            for label, eol in LINE_ENDINGS:
                with self.subTest(label):
                    idle = open_idle(srv, self.COUNT, eol)
                    try:
                        rows = [("a file", "/a.bin", DATA), ("the default document", "/", INDEX),
                                ("a named index", "/index.html", INDEX)]
                        for name, target, body in rows:
                            with self.subTest(label, row=name):
                                r = srv.get(target, eol=eol)
                                self.assertEqual((r.status, r.body), (200, body))
                    finally:
                        close_all(idle)


class LongHeaderLines(ServerSuite):
    """A header line longer than the reader's 2047 bytes is dropped whole; its tail is never a line."""

    @classmethod
    def setUpClass(cls):
        cls.suite_server().start()
        cls.srv.write("a.bin", DATA)

    def send(self, data):
        return parse_response(self.srv.raw(data))

    def test_cut_lines_are_dropped_whole(self):
        # (label, header lines before the empty line, expected status, expected body)
        pad = lambda n: b"X-Pad: " + b"p" * (n - 7)
        rows = [
            ("range hidden in a cut line", [pad(2047) + b"Range: bytes=0-4"], 200, DATA),
            ("range after 4 KiB of padding in one line", [pad(4094) + b"Range: bytes=0-4"], 200, DATA),
            ("a line of 2046 bytes, then a range", [pad(2046), b"Range: bytes=0-4"], 206, DATA[:5]),
            ("a line of 2047 bytes, then a range", [pad(2047), b"Range: bytes=0-4"], 206, DATA[:5]),
            ("a line of 2048 bytes, then a range", [pad(2048), b"Range: bytes=0-4"], 206, DATA[:5]),
            ("a line of 5000 bytes, then a range", [pad(5000), b"Range: bytes=0-4"], 206, DATA[:5]),
            ("a range, then a cut line holding another", [b"Range: bytes=0-4", pad(2047) + b"Range: bytes=5-9"],
             206, DATA[:5]),
        ]
        for label, eol in LINE_ENDINGS:
            for name, lines, status, body in rows:
                with self.subTest(label, row=name):
                    req = request_bytes("GET", "/a.bin", lines, eol)
                    r = self.send(req)
                    self.assertEqual((r.status, r.body), (status, body))

    def test_rest_of_a_cut_request_line_is_no_header(self):
        # The request line fills the reader's 2047 bytes; what follows on it would read as a Range line.
        for label, eol in LINE_ENDINGS:
            with self.subTest(label):
                start = b"GET /a.bin?"
                line = start + b"q" * (2047 - len(start)) + b"Range: bytes=0-4 HTTP/1.1"
                r = self.send(line + eol + b"Host: x" + eol + eol)
                self.assertEqual((r.status, r.body), (200, DATA))


class NonFiles(unittest.TestCase):
    """Only regular files are served: a pipe or a device is refused at once, on every path. The
    objects are made on the Unix side; under Wine the Windows program sees them through its Unix
    drive, where its open finds them as it finds them on Linux."""

    def test_pipes_and_devices_are_refused(self):
        with Server() as srv:
            for d in ("fifo", "zero", "dirindex"):
                srv.mkdir(d)
            os.mkfifo(os.path.join(srv.root, "fifo", "index.html"))
            os.symlink("/dev/zero", os.path.join(srv.root, "zero", "index.html"))
            os.symlink("/dev/zero", os.path.join(srv.root, "zero.bin"))
            os.mkfifo(os.path.join(srv.root, "pipe.html"))
            srv.mkdir("dirindex/index.html")
            # (label, target, the record's info, status)
            rows = [
                ("a pipe as the default document", "/fifo/", " /fifo/[index.html] ;", 403),
                ("a link to a device as the default document", "/zero/", " /zero/[index.html] ;", 403),
                ("a link to a device by name", "/zero.bin", " /zero.bin ;", 403),
                ("a pipe by name", "/pipe.html", " /pipe.html ;", 403),
            ]
            reasons = {403: "Forbidden", 404: "Not Found"}
            for method in ("GET", "HEAD"):
                for name, target, info, status in rows:
                    with self.subTest(name, method=method):
                        with srv.connect(ANSWER_TIMEOUT) as s:
                            tag = '"127.0.0.1:%d"' % s.getsockname()[1]
                            s.sendall(request_bytes(method, target))
                            r = parse_response(read_to_end(s, ANSWER_TIMEOUT))
                        self.assertEqual(r.status_line, "HTTP/1.1 %d %s" % (status, reasons[status]))
                        self.assertEqual(r.body, b"" if method == "HEAD" else page(status, reasons[status]))
                        lines = srv.wait_for_log(lambda ls: any(tag in l for l in ls))
                        rec = parse_access_record([l for l in lines if tag in l][-1])
                        self.assertEqual((rec["info"], rec["code"]), (info, str(status)))
            with self.subTest("a directory named as the default document is no document"):
                r = srv.get("/dirindex/")
                self.assertEqual(r.status, 201)
                self.assertIn(b'<A href="/dirindex/index.html/">index.html/</A>', r.body)


@skip_under_wine("the descriptor limit is set on the Linux process")
@unittest.skipIf(UNDER_VALGRIND, "valgrind keeps descriptors of its own under the limit")
class Shortage(unittest.TestCase):
    """A file that exists but cannot be opened for lack of descriptors is 503, never 404 or a listing."""
    LIMIT = 64

    # How long the server may take to accept a connection or to let go of a closed one's descriptor
    # (a loaded runner is slow): each is waited for as the server's count of descriptors.
    FD_WAIT_S = 20.0

    def hold_exactly(self, srv, count):
        """Waits until the server holds `count` descriptors; fails with what it holds if it does not."""
        wait_for(lambda: srv.fds() == count, self.FD_WAIT_S, pause=0.01)
        self.assertEqual(srv.fds(), count, "the server's descriptors: %r" % sorted(srv.fd_targets()))

    def probe(self, srv, target, rest):
        """Asks for `target` on a new connection; the server holds `rest` descriptors before and after."""
        self.hold_exactly(srv, rest)
        with srv.connect(3.0) as s:
            tag = '"127.0.0.1:%d"' % s.getsockname()[1]
            s.sendall(request_bytes("GET", target))
            r = parse_response(read_to_end(s, 3.0))
        # The server has the connection's end until the peer's close has reached it.
        self.hold_exactly(srv, rest)
        return r, tag

    def test_no_descriptor_left_is_service_unavailable(self):
        # The probes find exactly one descriptor left, which their own connection takes. That state is
        # made by counting, not found by probing until a first 503: an accept that finds no connection
        # holds a descriptor number for a moment (the system reserves it before it looks), so with two
        # left a file's open can find none for that moment and rightly answer 503 once.
        with Server(file_limit=self.LIMIT) as srv:
            srv.write("a.bin", DATA)
            srv.write("d/index.html", INDEX)
            srv.mkdir("e")
            at_rest = srv.fds()
            idle = []
            try:
                # Each idle connection takes one descriptor once the listener has accepted it.
                while at_rest + len(idle) < self.LIMIT - 1:
                    idle += open_idle(srv, 1, b"\r\n")
                    self.hold_exactly(srv, at_rest + len(idle))
                rows = [("a file", "/a.bin", " /a.bin ;"),
                        ("a default document", "/d/", " /d/[index.html] ;"),
                        ("a listing", "/e/", " /e/ ;")]
                for name, target, info in rows:
                    with self.subTest(name):
                        r, tag = self.probe(srv, target, self.LIMIT - 1)
                        self.assertEqual(r.status_line, "HTTP/1.1 503 Service Unavailable")
                        self.assertEqual(r.body, page(503, "Service Unavailable"))
                        lines = srv.wait_for_log(lambda ls: any(tag in l for l in ls))
                        rec = parse_access_record([l for l in lines if tag in l][-1])
                        self.assertEqual((rec["info"], rec["code"], rec["reason"]),
                                         (info, "503", "Service Unavailable"))
            finally:
                close_all(idle)
            r, _ = self.probe(srv, "/a.bin", at_rest)
            self.assertEqual((r.status, r.body), (200, DATA), "served again once descriptors are back")


if __name__ == "__main__":
    unittest.main()
