"""Connection threads and the close, as seen from outside: after a burst of connections the server's
threads (and, on Linux, its memory) return to where they were at rest within a few seconds, a stop
ends it at once with those threads present, and a connection is closed at once when its request is
whole and nothing more can come, but read on until the peer closes when input may still arrive.

Threads are counted in /proc/PID/status, which under Wine shows the Wine process, whose Windows
threads are threads of its own.
"""
import os
import re
import select
import shutil
import subprocess
import time
import unittest

from harness import (IO_TIMEOUT, LINE_ENDINGS, PREFIX, PROGRAM, SERVER_STRING, UNDER_WINE, Server, error_page,
                     parse_response, read_to_end, wait_for)

# How long a thread whose connection has ended stays for the next one (the thread layer's park time).
PARK_S = 3.0
# What the checks below allow beyond it: the listener gives memory back on a quiet second that
# follows a quiet second, and a loaded runner (two cores, ThreadSanitizer, Wine) is slow. A server
# whose threads stay never gets there, so the waits end as soon as the threads are back.
MARGIN_S = 15.0
BODY = bytes((i * 13 + 5) % 251 for i in range(64 * 1024))


def program_is_sanitized():
    """AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer maps shadow memory,
    so the memory of a sanitized build says nothing about the program's own."""
    try:
        with open(PROGRAM, "rb") as f:
            data = f.read()
    except OSError:
        return False
    return b"__asan_init" in data or b"__tsan_init" in data


SANITIZED = program_is_sanitized()


def status(pid):
    """Threads and VmRSS (KiB) of the process."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS"):
                values[key] = int(value.split()[0])
    return values["Threads"], values["VmRSS"]


def settled_threads(pid):
    """The server's count of threads once every one of them waits (none starting or at work) and the
    count has held over three looks, or None when that does not come within IO_TIMEOUT."""
    def states():
        found = []
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    found.append(f.read().rpartition(")")[2].split()[0])
            except OSError:
                pass  # a thread that ended between the listing and the look
        return found

    looks = []

    def settled():
        now = states()
        looks.append(len(now) if all(s in "SD" for s in now) else None)
        return looks[-1] is not None and looks[-3:] == [looks[-1]] * 3

    return looks[-1] if wait_for(settled, IO_TIMEOUT, pause=0.05) else None


def at_rest(srv):
    """The server's threads and VmRSS once one answered request and its thread are behind it."""
    r = srv.get("/f.bin")
    if r.status != 200:
        raise AssertionError("warm-up request answered %r" % r)
    # The request's thread goes back to accept or parks for PARK_S and then ends, and an accepting
    # thread may have called another: the server is at rest once its count of threads has held for
    # longer than a park, which no parked thread outlives. Waited for, not slept through.
    quiet_s = PARK_S + 1.0
    deadline = time.monotonic() + quiet_s + MARGIN_S
    last = status(srv.proc.pid)
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = status(srv.proc.pid)
        if now[0] != last[0]:
            since = time.monotonic()
        last = now
        if time.monotonic() - since > quiet_s:
            return now
    raise AssertionError("the server's threads did not come to rest: %d" % last[0])


def burst(test, srv, count, eol):
    """`count` connections that all hold a thread at once, then each is answered: the peak of the
    server's threads and VmRSS while they ran."""
    socks = []
    try:
        for _ in range(count):
            s = srv.connect()
            s.sendall(b"GET /f.bin HTTP/1.1" + eol)
            socks.append(s)
        rest = test.rest
        # Beside the threads of the connections, the server runs at least its main thread (the
        # threads that wait in accept at rest are the ones that take the first connections).
        test.assertTrue(wait_for(lambda: status(srv.proc.pid)[0] >= count + 1, 30),
                        "every connection got its thread: %r, at rest %r" % (status(srv.proc.pid), rest))
        peak = status(srv.proc.pid)
        for s in socks:
            s.sendall(eol)
        for i, s in enumerate(socks):
            r = parse_response(read_to_end(s))
            if r.status != 200 or r.body != BODY:
                test.fail("connection %d of the burst answered %r" % (i, r))
        return max(peak[1], status(srv.proc.pid)[1])
    finally:
        for s in socks:
            s.close()


class Burst(unittest.TestCase):
    COUNT = 200 if UNDER_WINE else 1000

    def test_threads_and_memory_return_to_rest_after_a_burst(self):
        with Server(["-nl"]) as srv:
            srv.write("f.bin", BODY)
            self.rest = at_rest(srv)
            for label, eol in LINE_ENDINGS:
                with self.subTest(eol=label):
                    peak_rss = burst(self, srv, self.COUNT, eol)
                    done = time.monotonic()
                    back = wait_for(lambda: status(srv.proc.pid)[0] <= self.rest[0], PARK_S + MARGIN_S)
                    took = time.monotonic() - done
                    self.assertTrue(back, "threads %d, at rest %d, %.1f s after the burst"
                                    % (status(srv.proc.pid)[0], self.rest[0], took))
                    if UNDER_WINE or SANITIZED:
                        continue
                    # The C library keeps stacks of ended threads for new ones (up to 40 MiB of
                    # them, about 160 here), with a few pages each; the rest of what the burst
                    # took goes back.
                    allowed = 3072 + (peak_rss - self.rest[1]) // 20
                    returned = wait_for(lambda: status(srv.proc.pid)[1] <= self.rest[1] + allowed,
                                        max(1.0, PARK_S + MARGIN_S - took))
                    self.assertTrue(returned, "VmRSS %d KiB, at rest %d KiB, at the peak %d KiB"
                                    % (status(srv.proc.pid)[1], self.rest[1], peak_rss))
            self.assertEqual(srv.get("/f.bin").body, BODY, "the server still answers")

    def test_stop_with_parked_threads_ends_at_once(self):
        with Server(["-nl"]) as srv:
            srv.write("f.bin", BODY)
            self.rest = status(srv.proc.pid)
            burst(self, srv, 50, b"\r\n")
            # Each answer was read to the server's close, after which its thread parks: from here on
            # they are parked, for PARK_S each, unless the stop ends them.
            parked_at = time.monotonic()
            self.assertGreater(status(srv.proc.pid)[0], self.rest[0], "the burst's threads are parked")
            started = time.monotonic()
            self.assertEqual(srv.stop(), 0)
            ended = time.monotonic()
            # A server that waited for its parked threads to end by themselves would end PARK_S or
            # more after they parked; one that ends them at once leaves the rest of that time as the
            # margin for a slow stop.
            self.assertLess(ended - parked_at, PARK_S,
                            "the stop took %.2f s, ending %.2f s after the threads parked: the parked threads "
                            "were waited out" % (ended - started, ended - parked_at))


def server_closed(sock, tries=5, pause=0.1):
    """Probes with single bytes: True once the server's socket is closed (a byte sent there is
    answered with a reset, so a later send fails), False while the server takes them."""
    for _ in range(tries):
        try:
            sock.send(b"x")
        except OSError:
            return True
        time.sleep(pause)
    return False


# How long a probe waits for a close that must come: the server closes at once, but a loaded
# runner may run its closing thread late. A close that never comes still fails.
CLOSE_WAIT_S = 10.0


class Closing(unittest.TestCase):
    COUNT = 40

    def test_connections_being_closed_hold_no_thread(self):
        """Connections whose peers keep sending after the answer are read on until the peers stop or
        the close's bounds pass; their threads are free meanwhile and are back at rest after their
        park time, while the peers are still being read."""
        with Server(["-nl"]) as srv:
            srv.write("f.bin", BODY)
            rest = at_rest(srv)
            for label, eol in LINE_ENDINGS:
                with self.subTest(eol=label):
                    socks = []
                    try:
                        for _ in range(self.COUNT):
                            s = srv.connect()
                            s.sendall(b"POST / HTTP/1.1" + eol + eol)
                            socks.append(s)
                        for i, s in enumerate(socks):
                            r = parse_response(read_to_end(s))
                            self.assertEqual(r.status, 501, "connection %d: %r" % (i, r))
                        # A byte every half second keeps each close going for its whole bound (10 s).
                        done = time.monotonic()
                        back = False
                        while not back and time.monotonic() - done < PARK_S + 4.0:
                            for s in socks:
                                s.send(b"x")
                            time.sleep(0.5)
                            back = status(srv.proc.pid)[0] <= rest[0]
                        self.assertTrue(back, "threads %d, at rest %d, %.1f s after the answers"
                                        % (status(srv.proc.pid)[0], rest[0], time.monotonic() - done))
                        for s in socks:
                            s.send(b"x")
                        time.sleep(0.3)
                        # A server that had closed would have answered the bytes with a reset by now.
                        for i, s in enumerate(socks):
                            s.send(b"x")
                    finally:
                        for s in socks:
                            s.close()


class CloseAtOnce(unittest.TestCase):
    # label, request as sent (with {eol} for the line end), status, whether nothing more can come
    ROWS = [
        ("a whole head", b"GET /a.txt HTTP/1.1{eol}Host: x{eol}{eol}", 200, True),
        ("a whole head that the answer refused", b"GET /../a.txt HTTP/1.1{eol}{eol}", 403, True),
        ("a body announced by its length", b"GET /a.txt HTTP/1.1{eol}Content-Length: 5{eol}{eol}", 200, False),
        ("a body announced in lower case", b"GET /a.txt HTTP/1.1{eol}content-length: 5{eol}{eol}", 200, False),
        ("a chunked body announced", b"GET /a.txt HTTP/1.1{eol}Transfer-Encoding: chunked{eol}{eol}", 200, False),
        ("bytes after the head", b"GET /a.txt HTTP/1.1{eol}{eol}GET /a.txt HTTP/1.1{eol}{eol}", 200, False),
        ("a head not read to its end", b"POST /a.txt HTTP/1.1{eol}Host: x{eol}{eol}", 501, False),
    ]

    def test_closed_at_once_only_where_nothing_more_can_come(self):
        with Server() as srv:
            srv.write("a.txt", b"closing\n")
            for label, request, code, at_once in self.ROWS:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(row=label, eol=eol_name):
                        with srv.connect() as s:
                            s.sendall(request.replace(b"{eol}", eol))
                            # The answer ends in a clean end of stream either way.
                            r = parse_response(read_to_end(s))
                            self.assertEqual(r.status, code, r)
                            if code == 200:
                                self.assertEqual(r.body, b"closing\n")
                            # Where the close must come it is waited for; where it must not, the
                            # connection has to stay open through the probes' half second.
                            closed = (server_closed(s, tries=int(CLOSE_WAIT_S / 0.1)) if at_once
                                      else server_closed(s))
                        if at_once:
                            self.assertTrue(closed, "the server still reads a connection whose request was whole")
                        else:
                            self.assertFalse(closed, "the server closed while input could still come")


# The unprivileged user the next test runs the server as: the limit of threads binds no root. The
# limit counts every thread of that user on the machine, so the user is one of this run's own (a
# number no account has), not `nobody`, whose threads elsewhere would count against it.
NOBODY = 3000000 + os.getpid() % 1000000
REFUSED = re.compile(r"^Error: No thread could be started for (\d+) connection\(s\): each was answered 503")


@unittest.skipIf(PREFIX, "the server runs under a prefix of its own here (Wine, valgrind)")
@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv")
                     and shutil.which("prlimit"), "needs root, setpriv and prlimit to run under a thread limit")
class NoThreadLeft(unittest.TestCase):
    """When the system starts no more threads for the server (its user's limit of processes, set on
    the running server), a new connection gets 503 with its page and the end of the stream, the log
    counts those connections, and the connections that have threads are served as ever."""
    # The threads the server may start beyond those it has at rest, and the connections made beyond
    # what all of its threads could hold.
    SPARE = 4
    BEYOND = 16

    def test_a_connection_without_a_thread_gets_503_and_is_counted(self):
        as_nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
        srv = Server(prefix=as_nobody)
        os.chmod(srv.dir, 0o777)
        os.chmod(srv.root, 0o755)
        os.chmod(srv.write("f.bin", BODY), 0o644)
        with srv:
            # The limit is set once every thread the server keeps at rest (one accepting thread per
            # core, and what a sanitizer's runtime may add) has started and waits: a connection that
            # came while they were still starting could find no thread to be had, and how many there
            # are depends on the machine.
            rest = settled_threads(srv.pid)
            self.assertIsNotNone(rest, "the server's threads did not settle")
            limit = rest + self.SPARE
            # Set by the server's own user: root may not change another's limits without the right
            # to raise them, which a container often withholds.
            subprocess.run(as_nobody + ["prlimit", "--pid=%d" % srv.pid, "--nproc=%d:%d" % (limit, limit)], check=True)
            count = limit + self.BEYOND
            socks = []
            try:
                for _ in range(count):
                    socks.append(srv.connect())

                def told():
                    return sum(int(m.group(1)) for m in map(REFUSED.match, srv.log_lines()) if m)

                def answered():
                    ready, _, _ = select.select(socks, [], [], 0)
                    return ready

                # Each refused connection has its answer by the time the line that counts it is
                # written; a count may wait a second for its line.
                self.assertTrue(wait_for(lambda: told() > 0 and len(answered()) == told()
                                         and told() >= count - limit, IO_TIMEOUT),
                                "told %d, answered %d: %r" % (told(), len(answered()), srv.log_lines()[-5:]))
                refused = answered()
                for s in refused:
                    r = parse_response(read_to_end(s))
                    self.assertEqual(r.status, 503, r)
                    self.assertEqual(r.body, error_page(503, "Service Unavailable", SERVER_STRING))
                held = [s for s in socks if s not in refused]
                self.assertGreater(len(held), 0, "some connections had threads")
                for s in held:
                    s.sendall(b"GET /f.bin HTTP/1.1\r\n\r\n")
                for i, s in enumerate(held):
                    r = parse_response(read_to_end(s))
                    self.assertEqual((r.status, r.body == BODY), (200, True), "held connection %d: %r" % (i, r))
            finally:
                for s in socks:
                    s.close()
            # No access record is written for a request never read.
            self.assertEqual(len(srv.access_lines()), len(held), srv.access_lines())
            self.assertEqual(srv.get("/f.bin").status, 200, "served again once threads are free")


if __name__ == "__main__":
    unittest.main()
