"""Starts the real server on a free loopback port and speaks raw HTTP to it.

The program under test and an optional prefix command (such as wine) come from run.py
through the environment variables QD_PROGRAM and QD_PREFIX; the load run names them itself.
What the black-box suites, the Windows suites, the package test and the load run share lives here:
the server's name, the usage text's golden copy, the date formats, the error page, request building,
one exchange, the read to the end of a stream and the base of a suite that shares one server.
"""
import email.utils
import os
import re
import shlex
import shutil
import signal as signals
import socket
import subprocess
import tempfile
import threading
import time
import unittest

PROGRAM = os.environ.get("QD_PROGRAM", "")
PREFIX = shlex.split(os.environ.get("QD_PREFIX", ""))
UNDER_WINE = any("wine" in os.path.basename(p) for p in PREFIX)


def _project_version():
    """The version that project() gives in the top CMakeLists.txt, which the build puts in the program."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        m = re.search(r"^project\(quarrydock\s+VERSION\s+(\d+\.\d+\.\d+)\b", f.read(), re.M)
    if m is None:
        raise RuntimeError("no project(quarrydock VERSION x.y.z) in %s" % top)
    return m.group(1)


# The name-and-version text the program shows in its usage text, banner, Server header and pages.
SERVER_STRING = "Quarrydock/" + _project_version()

# The golden copies of the texts the program shows, which the unit tests read as well.
GOLDEN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden")


def usage_text(program):
    """The usage text the program shows when it is named `program`, from its golden copy."""
    with open(os.path.join(GOLDEN_DIR, "usage.txt"), encoding="utf-8", newline="") as f:
        golden = f.read()
    return golden.replace("@PROGRAM@", program).replace("@SERVER_STRING@", SERVER_STRING)


# English day and month abbreviations, in the order of time.struct_time's tm_wday and tm_mon - 1.
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
# A Date or Last-Modified value: "Www, dd Mmm yyyy hh:mm:ss GMT"; groups day name, mday, month, year, h, m, s.
HTTP_DATE = re.compile(r"^(%s), (\d{2}) (%s) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT$" % ("|".join(DAYS), "|".join(MONTHS)))
# The access record's local time stamp "Www Mmm dd hh:mm:ss yyyy": English names, 24-hour clock
# (hours 00 to 23).
STAMP = (r"(?:%s) (?:%s) (?:0[1-9]|[12]\d|3[01]) (?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d \d{4}"
         % ("|".join(DAYS), "|".join(MONTHS)))


def http_date(seconds):
    """The HTTP date of the instant `seconds`, as Python's own mail-date formatting writes it."""
    return email.utils.formatdate(seconds, usegmt=True)


def stamp_of(seconds):
    """The access record's local time stamp for the instant `seconds`."""
    lt = time.localtime(seconds)
    return "%s %s %02d %02d:%02d:%02d %04d" % (DAYS[lt.tm_wday], MONTHS[lt.tm_mon - 1], lt.tm_mday,
                                              lt.tm_hour, lt.tm_min, lt.tm_sec, lt.tm_year)


def error_page(code, reason, name=SERVER_STRING):
    """The page the server sends with an error answer; `name` is the server string it shows."""
    return ("<HTML><HEAD><TITLE>HTTP %d - %s</TITLE></HEAD><BODY><H1>HTTP %d - %s</H1>"
            "<H3>%s</H3></BODY></HTML>" % (code, reason, code, reason, name)).encode("ascii")


def request_bytes(method, target, headers=(), eol=b"\r\n", version=b" HTTP/1.1"):
    """A request head: the request line, the header lines (text or bytes), the empty line."""
    if isinstance(target, str):
        target = target.encode("utf-8")
    req = method.encode() + b" " + target + version + eol
    for h in headers:
        req += (h.encode("utf-8") if isinstance(h, str) else h) + eol
    return req + eol


# Line endings that a request may use; the server must read both.
LINE_ENDINGS = [("CRLF", b"\r\n"), ("LF", b"\n")]

START_TIMEOUT = 20.0
PORT_TRIES = 3          # starts on a port of free_port's, each after the last found its port taken
STOP_TIMEOUT = 20.0
IO_TIMEOUT = 15.0


def command(args, program=None, prefix=None):
    """The command line that runs the program (by default the one under test) with `args`."""
    return (PREFIX if prefix is None else list(prefix)) + [program or PROGRAM] + list(args)


def wait_for(predicate, timeout, pause=0.1):
    """Polls predicate until it holds or timeout seconds have passed: whether it held."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(pause)
    return predicate()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_program(args, cwd=None, timeout=STOP_TIMEOUT):
    """Runs the program to its end (command-line errors, usage): (status, stdout, stderr) as bytes."""
    p = subprocess.run(command(args), cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def text(data):
    """Bytes as text with CR LF line ends made LF (the Windows build writes CR LF)."""
    return data.decode("utf-8", "replace").replace("\r\n", "\n")


class Server:
    """One run of the server: its own root and log in a fresh temporary folder (or in `workdir`)."""

    def __init__(self, extra_args=(), root=None, log=True, cwd=None, port=None, interface="127.0.0.1",
                 file_limit=None, program=None, prefix=None, workdir=None):
        self.program = program or PROGRAM
        self.prefix = PREFIX if prefix is None else list(prefix)
        self.under_wine = any("wine" in os.path.basename(p) for p in self.prefix)
        self.tmp = None if workdir else tempfile.TemporaryDirectory(prefix="qd-bb-")
        self.dir = workdir or self.tmp.name
        self.root = root or os.path.join(self.dir, "root")
        os.makedirs(self.root, exist_ok=True)
        self.log_path = os.path.join(self.dir, "access.log")
        self.port = port or free_port()
        self._port_chosen = not port    # chosen here: another may be chosen if it is taken
        self.args = ["-p", str(self.port)]
        if interface:
            self.args += ["-i", interface]
        self.args += ["-r", self.root]
        if log:
            self.args += ["-l", self.log_path]
        self.args += list(extra_args)
        self.cwd = cwd or self.dir
        self.file_limit = file_limit    # open-descriptor limit (soft and hard) of the server process
        self.proc = None
        self.out = bytearray()
        self.err = bytearray()
        self._listening = threading.Event()
        self.status = None
        self.server_string = None       # the name and version its banner shows, once started

    # --- document root -------------------------------------------------------------
    def write(self, relpath, data):
        path = os.path.join(self.root, relpath)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path

    def mkdir(self, relpath):
        path = os.path.join(self.root, relpath)
        os.makedirs(path, exist_ok=True)
        return path

    # --- life ----------------------------------------------------------------------
    def _pump(self, stream, sink, watch):
        for chunk in iter(lambda: stream.read1(4096), b""):
            sink.extend(chunk)
            if watch and b"--- Listening on port" in sink:
                self._listening.set()
        stream.close()

    def _launch(self):
        args = command(self.args, self.program, self.prefix)
        preexec = None
        if self.file_limit is not None:
            limit = self.file_limit
            prlimit = shutil.which("prlimit")
            if prlimit:
                # prlimit executes the program in its own process, so the PID stays the server's.
                args = [prlimit, "--nofile=%d:%d" % (limit, limit), "--"] + args
            else:
                import resource
                preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        self.out = bytearray()
        self.err = bytearray()
        self._listening = threading.Event()
        self.proc = subprocess.Popen(args, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        self._threads = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.out, True), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.err, False), daemon=True),
        ]
        for t in self._threads:
            t.start()

    def _wait_listening(self):
        """True once the server tells its port, False when it ended first."""
        deadline = time.monotonic() + START_TIMEOUT
        while not self._listening.wait(0.05):
            if self.proc.poll() is not None:
                for t in self._threads:
                    t.join(STOP_TIMEOUT)
                return self._listening.is_set()
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("server did not start listening: stdout=%r stderr=%r"
                                     % (bytes(self.out), bytes(self.err)))
        return True

    def start(self, wait=True):
        if self.proc is not None:
            raise AssertionError("this server was started already")
        log_size = os.path.getsize(self.log_path) if os.path.exists(self.log_path) else None
        for attempt in range(PORT_TRIES):
            self._launch()
            if not wait:
                return self
            if self._wait_listening():
                break
            # free_port lets its port go before the server binds it, and any other socket on the
            # machine (an outgoing connection of a parallel test, say) may take it meanwhile: then
            # another port, with the log as it was before this start.
            taken = (self._port_chosen and self.args[:2] == ["-p", str(self.port)]
                     and b"bind() failed" in bytes(self.err))
            self.wait()
            if not taken or attempt + 1 == PORT_TRIES:
                raise AssertionError("server did not start listening: stdout=%r stderr=%r"
                                     % (bytes(self.out), bytes(self.err)))
            if log_size is not None:
                os.truncate(self.log_path, log_size)
            elif os.path.exists(self.log_path):
                os.remove(self.log_path)
            self.port = free_port()
            self.args[1] = str(self.port)
        m = re.search(r"^--- (\S+) starting ---$", self.stdout_text(), re.M)
        self.server_string = m.group(1) if m else None
        self._check_file_limit()
        return self

    def _check_file_limit(self):
        """Where /proc shows it, the server's open-file limit must be the one asked for."""
        if self.file_limit is None or not os.path.exists("/proc/%d/limits" % self.pid):
            return
        with open("/proc/%d/limits" % self.pid) as f:
            limits = f.read()
        m = re.search(r"^Max open files\s+(\d+)\s+(\d+)", limits, re.M)
        if not m or int(m.group(1)) != self.file_limit:
            self.stop()
            raise AssertionError("the open-file limit of the server is not %d: %s"
                                 % (self.file_limit, m.group(0) if m else limits))

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def signal(self, sig=signals.SIGINT):
        self.proc.send_signal(sig)

    def wait(self, timeout=STOP_TIMEOUT):
        """Waits for the process to end by itself; returns its exit status."""
        try:
            self.status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.status = self.proc.wait(timeout=timeout)
            raise AssertionError("server did not stop within %s s" % timeout)
        for t in self._threads:
            t.join(timeout)
        return self.status

    def stop(self, sig=signals.SIGINT):
        """Stops the server with a signal; returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.signal(sig)
        return self.wait()

    def stop_status(self, sig=signals.SIGINT):
        """Stops the server with a signal; its exit status, or None when it had to be killed."""
        try:
            return self.stop(sig)
        except AssertionError:
            return None

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(STOP_TIMEOUT)
        if self.tmp is not None:
            self.tmp.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        try:
            if self.proc is not None and self.proc.poll() is None:
                status = self.stop()
                # A clean stop is status 0; anything else (a sanitizer's or valgrind's report
                # included) fails the test that ran this server.
                if status != 0 and exc_type is None:
                    raise AssertionError("server stopped with status %s; stderr=%r"
                                         % (status, self.stderr_text()[-2000:]))
        finally:
            self.close()

    # --- output --------------------------------------------------------------------
    def log_bytes(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def log_text(self):
        return text(self.log_bytes())

    def log_lines(self):
        return self.log_text().splitlines()

    def access_lines(self):
        """The access records of the log (lines that are not messages)."""
        return [l for l in self.log_lines() if " : " in l and not l.startswith("---")]

    def wait_for_log(self, predicate, timeout=IO_TIMEOUT):
        """Waits until predicate(log lines) holds; returns the lines."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_lines()
            if predicate(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def stdout_text(self):
        return text(bytes(self.out))

    def stderr_text(self):
        return text(bytes(self.err))

    def stderr_console(self):
        """Standard error as console_text gives it (without Wine's own lines under Wine)."""
        return console_text(bytes(self.err), self.under_wine)

    # --- the process as the system shows it (Linux /proc) ----------------------------
    def proc_status(self):
        """Threads, VmRSS and VmHWM (KiB) from /proc/PID/status, or None once the process is gone."""
        try:
            with open("/proc/%d/status" % self.pid) as f:
                lines = f.read()
        except OSError:
            return None
        values = {}
        for line in lines.splitlines():
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS", "VmHWM"):
                values[key] = int(value.split()[0])
        return values

    def fds(self):
        """How many descriptors the server holds, or None once it is gone."""
        try:
            return len(os.listdir("/proc/%d/fd" % self.pid))
        except OSError:
            return None

    def fd_targets(self):
        """What each of the server's descriptors refers to."""
        out = []
        try:
            for name in os.listdir("/proc/%d/fd" % self.pid):
                try:
                    out.append(os.readlink("/proc/%d/fd/%s" % (self.pid, name)))
                except OSError:
                    pass
        except OSError:
            pass
        return out

    def counts(self):
        """(descriptors, threads) of the server."""
        st = self.proc_status()
        return (self.fds(), st["Threads"] if st else None)

    # --- HTTP ----------------------------------------------------------------------
    def connect(self, timeout=IO_TIMEOUT):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def raw(self, data, timeout=IO_TIMEOUT):
        """Sends raw bytes, then reads until the server closes; returns all bytes received."""
        with self.connect(timeout) as s:
            if data:
                s.sendall(data)
            return read_to_end(s, timeout)

    def request(self, method, target, headers=(), eol=b"\r\n", version=b" HTTP/1.1"):
        """Sends one request and parses the answer (a Response)."""
        return parse_response(self.raw(request_bytes(method, target, headers, eol, version)))

    def request_logged(self, method, target, headers=(), eol=b"\r\n", version=b" HTTP/1.1"):
        """Sends one request like request(); returns (Response, its access record or None).

        The record is the log line that shows this connection's client port beside the peer
        address; it is waited for (up to IO_TIMEOUT) after the answer has been read."""
        raw, port = exchange(self, request_bytes(method, target, headers, eol, version))
        tag = '"127.0.0.1:%d"' % port
        lines = self.wait_for_log(lambda ls: any(tag in l for l in ls))
        found = [l for l in lines if tag in l and " : " in l and not l.startswith("---")]
        return parse_response(raw), (found[-1] if found else None)

    def get(self, target, headers=(), eol=b"\r\n"):
        return self.request("GET", target, headers, eol)

    def head(self, target, headers=(), eol=b"\r\n"):
        return self.request("HEAD", target, headers, eol)


class ServerSuite(unittest.TestCase):
    """A suite whose tests share one server, made in setUpClass with suite_server(). After the
    suite's last test (or a setUpClass that failed) the server is stopped, a stop with any status
    but 0 fails the suite as it fails a test that runs its server in a with-block, and its folder
    is removed. A suite that also ends clients of its own in tearDownClass has them ended first."""

    @classmethod
    def suite_server(cls, *args, **kwargs):
        """A Server made with these arguments, kept as cls.srv; not yet started: write its files, then start it."""
        srv = Server(*args, **kwargs)
        cls.addClassCleanup(srv.__exit__, None, None, None)
        cls.srv = srv
        return srv


def exchange(srv, data, half_close=False, timeout=IO_TIMEOUT):
    """Sends data on a fresh connection, optionally ends the sending side, and reads until the
    server ends the stream: (bytes received, the client's local port)."""
    with srv.connect(timeout) as s:
        port = s.getsockname()[1]
        if data:
            s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_to_end(s, timeout), port


class StreamEnd:
    """How a read to the end of a stream went: `data` (all bytes, or the first `keep`), `count` (all
    bytes), `how` ("eof" for a clean end, "reset" for a socket error, "no end" when the time ran out),
    `when` (the monotonic time it ended), `error` (the socket error or None), `limit` (the seconds
    it was given)."""

    def __init__(self, data, count, how, when, error, limit):
        self.data = data
        self.count = count
        self.how = how
        self.when = when
        self.error = error
        self.limit = limit

    def problem(self):
        """None after a clean end of stream, else what went wrong, as a text."""
        if self.how == "eof":
            return None
        if self.how == "reset":
            return "%s while reading" % type(self.error).__name__
        return "no end of stream within %g s" % self.limit

    def __repr__(self):
        return "StreamEnd(%s after %d bytes: %r)" % (self.how, self.count, self.data[:100])


def read_to_end(sock, timeout=IO_TIMEOUT, until=None, keep=None, ending=False):
    """Reads until the peer ends the stream, for at most `timeout` seconds (or until the monotonic
    time `until`) in all. Gives the bytes; a stream that has not ended in time fails the test
    (AssertionError) and a socket error is raised as it came. With ending=True it gives a StreamEnd
    instead, however the stream ended; `keep` bounds the bytes kept (all are counted)."""
    start = time.monotonic()
    if until is None:
        until = start + timeout
    kept = bytearray()
    count = 0
    how, error = "no end", None
    while True:
        left = until - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            continue
        except OSError as e:
            how, error = "reset", e
            break
        if not chunk:
            how = "eof"
            break
        count += len(chunk)
        if keep is None:
            kept.extend(chunk)
        elif len(kept) < keep:
            kept.extend(chunk[:keep - len(kept)])
    end = StreamEnd(bytes(kept), count, how, time.monotonic(), error, until - start)
    if ending:
        return end
    if error is not None:
        raise error
    if how == "no end":
        raise AssertionError("server did not close the connection within %g s" % end.limit)
    return end.data


class Response:
    def __init__(self, raw, status_line, headers, body):
        self.raw = raw
        self.status_line = status_line
        parts = status_line.split(" ", 2)
        self.version = parts[0]
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
        self.reason = parts[2] if len(parts) > 2 else ""
        self.headers = headers          # [(name, value)] in order
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def header_names(self):
        return [n for n, _ in self.headers]

    def __repr__(self):
        return "Response(%r, %r, %d body bytes)" % (self.status_line, self.headers, len(self.body))


def parse_response(raw):
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        raise AssertionError("no complete response head in %r" % raw[:200])
    head = raw[:end].decode("latin-1")
    lines = head.split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers.append((name, value))
    return Response(raw, lines[0], headers, raw[end + 4:])


ACCESS_RECORD = re.compile(r'^(?P<time>\w{3} \w{3} \d{2} \d{2}:\d{2}:\d{2} \d{4}) : '
                           r'(?P<peer>"[^"]*")(?P<info>.*) (?P<code>\d{3}) (?P<reason>[A-Za-z ]+) : '
                           r'(?P<subject>.*)$')


def parse_access_record(line):
    """Splits an access record into time, peer, info (what follows the peer, e.g. " /a.txt ;"),
    code, reason and subject (the content type); None when the line is no access record."""
    m = ACCESS_RECORD.match(line or "")
    return m.groupdict() if m else None


# Wine's own diagnostic lines ("0024:fixme:ntdll:..."), which it may write on the program's streams.
_WINE_NOISE = re.compile(r"^[0-9a-f]{4}:(fixme|err|warn|trace):")


def console_text(data, under_wine=UNDER_WINE):
    """What the program wrote on stdout or stderr, as text: exact on Linux; under Wine with CR LF
    made LF and Wine's own diagnostic lines left out."""
    if not under_wine:
        return data.decode("utf-8", "replace")
    return "".join(l for l in text(data).splitlines(True) if not _WINE_NOISE.match(l))


UNDER_VALGRIND = any("valgrind" in os.path.basename(p) for p in PREFIX)


def skip_under_wine(reason):
    return unittest.skipIf(UNDER_WINE, "not under Wine: " + reason)
