#!/usr/bin/env python3
"""Compares two builds of the Linux program byte for byte on the wire and in the log.

    scripts/wire-compare.py OLD_BINARY NEW_BINARY

Each binary is started in turn on the same free loopback port, over the same small document root and
with the same log path, and is sent the same raw requests, each from the same client port; the raw
response bytes and the log lines are then compared. Only the time is masked: the Date line of each
response head and the time stamp at the start of each access record. Prints each case with its
verdict and exits 1 when anything differs (2 when a program cannot be run).
"""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
IO_TIMEOUT = 10.0
START_TIMEOUT = 10.0
STOP_TIMEOUT = 10.0
MAX_RESPONSE = 4 << 20

# A fixed modification time for every fixture (2001-02-03 04:05:06 UTC), so that Last-Modified and the
# If-Modified-Since that repeats it are the same in every run.
FIXED_MTIME = 981173106
FIXED_DATE = "Sat, 03 Feb 2001 04:05:06 GMT"

FIXTURES = {
    "index.html": b"<html><body>home</body></html>\n",
    "hello.txt": b"hello, world\n" * 3,
    "page.htm": b"<p>page</p>",
    "data.csv": b"a,b\n1,2\n",
    "no-type.bin1234": b"\x00\x01\x02",
    "empty.txt": b"",
    "big.bin": bytes(range(256)) * 400,  # beyond one head buffer: the rest goes by the file call
    "docs/note.log": b"a note\n",
    "docs/<b>&\"q\".txt": b"odd name\n",
    "docs/caf\u00e9.txt": b"utf-8 name\n",
    "docs/deeper/leaf.c": b"int leaf;\n",
    "a b/c.ini": b"[c]\n",
    "sub/index.html": b"<p>sub</p>",
}
DIRECTORIES = ["docs", "docs/deeper", "docs/empty-dir", "a b", "sub"]


def req(line, *headers, eol=b"\r\n"):
    """A request head: the line, the header lines and the empty line, each ended by `eol`."""
    out = line + eol
    for h in headers:
        out += h + eol
    return out + eol


# (label, bytes sent, whether the client ends its sending side after them)
CASES = [
    ("GET a file", req(b"GET /hello.txt HTTP/1.1", b"Host: x"), False),
    ("GET a file, bare LF", req(b"GET /hello.txt HTTP/1.1", b"Host: x", eol=b"\n"), False),
    ("GET an HTML page", req(b"GET /page.htm HTTP/1.1"), False),
    ("GET a CSV file (charset)", req(b"GET /data.csv HTTP/1.1"), False),
    ("GET an extension with no type", req(b"GET /no-type.bin1234 HTTP/1.1"), False),
    ("GET an empty file", req(b"GET /empty.txt HTTP/1.1"), False),
    ("GET a large file", req(b"GET /big.bin HTTP/1.1"), False),
    ("GET / (default document)", req(b"GET / HTTP/1.1"), False),
    ("GET /sub/ (default document)", req(b"GET /sub/ HTTP/1.1"), False),
    ("GET a directory listing", req(b"GET /docs/ HTTP/1.1"), False),
    ("GET an empty directory's listing", req(b"GET /docs/empty-dir/ HTTP/1.1"), False),
    ("GET a listing by an escaped name", req(b"GET /a%20b/ HTTP/1.1"), False),
    ("GET a directory without its slash (301)", req(b"GET /docs HTTP/1.1"), False),
    ("GET an odd name without its slash (301)", req(b"GET /a%20b HTTP/1.1"), False),
    ("GET an escaped odd file name", req(b"GET /docs/%3Cb%3E%26%22q%22.txt HTTP/1.1"), False),
    ("GET a UTF-8 file name", req(b"GET /docs/caf%C3%A9.txt HTTP/1.1"), False),
    ("GET with a query", req(b"GET /hello.txt?x=1&y=2 HTTP/1.1"), False),
    ("GET in the absolute form", req(b"GET http://example.test:8080/hello.txt HTTP/1.1"), False),
    ("GET a missing file (404)", req(b"GET /missing.txt HTTP/1.1"), False),
    ("GET a missing directory (404)", req(b"GET /nowhere/ HTTP/1.1"), False),
    ("GET a dot segment (403)", req(b"GET /docs/../hello.txt HTTP/1.1"), False),
    ("GET an escaped dot segment (403)", req(b"GET /docs/%2e%2e/hello.txt HTTP/1.1"), False),
    ("GET a name with a colon (404)", req(b"GET /a:b HTTP/1.1"), False),
    ("GET a device name (404)", req(b"GET /con HTTP/1.1"), False),
    ("GET an empty target (400)", req(b"GET  HTTP/1.1"), False),
    ("GET an escaped NUL (400)", req(b"GET /hello%00.txt HTTP/1.1"), False),
    ("GET a raw NUL (400)", req(b"GET /hel\x00lo.txt HTTP/1.1"), False),
    ("Range first-last (206)", req(b"GET /hello.txt HTTP/1.1", b"Range: bytes=2-5"), False),
    ("Range from a position (206)", req(b"GET /hello.txt HTTP/1.1", b"Range: bytes=10-"), False),
    ("Range suffix (206)", req(b"GET /hello.txt HTTP/1.1", b"range: bytes=-4"), False),
    ("Range of upper-case BYTES (200)", req(b"GET /hello.txt HTTP/1.1", b"Range: BYTES=0-1"), False),
    ("Range list, the first taken (206)", req(b"GET /hello.txt HTTP/1.1", b"Range: bytes=1-2,5-6"), False),
    ("Range of a large file (206)", req(b"GET /big.bin HTTP/1.1", b"Range: bytes=100-90000"), False),
    ("Range past the end (416)", req(b"GET /hello.txt HTTP/1.1", b"Range: bytes=1000-"), False),
    ("Range not understood (200)", req(b"GET /hello.txt HTTP/1.1", b"Range: lines=1-2"), False),
    ("If-Range with the date (206)",
     req(b"GET /hello.txt HTTP/1.1", b"Range: bytes=0-3", b"If-Range: " + FIXED_DATE.encode()), False),
    ("If-Range with another date (200)",
     req(b"GET /hello.txt HTTP/1.1", b"Range: bytes=0-3", b"If-Range: Sun, 06 Nov 1994 08:49:37 GMT"), False),
    ("If-Modified-Since the date (304)",
     req(b"GET /hello.txt HTTP/1.1", b"If-Modified-Since: " + FIXED_DATE.encode()), False),
    ("If-Modified-Since another date (200)",
     req(b"GET /hello.txt HTTP/1.1", b"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"), False),
    ("HEAD a file", req(b"HEAD /hello.txt HTTP/1.1"), False),
    ("HEAD a listing", req(b"HEAD /docs/ HTTP/1.1"), False),
    ("HEAD a missing file (404)", req(b"HEAD /missing.txt HTTP/1.1"), False),
    ("HEAD a directory without its slash (301)", req(b"HEAD /docs HTTP/1.1"), False),
    ("HEAD with a range (206)", req(b"HEAD /hello.txt HTTP/1.1", b"Range: bytes=0-1"), False),
    ("OPTIONS", req(b"OPTIONS * HTTP/1.1"), False),
    ("POST (501)", req(b"POST /hello.txt HTTP/1.1", b"Content-Length: 4") + b"abcd", False),
    ("DELETE (501)", req(b"DELETE /hello.txt HTTP/1.1"), False),
    ("lower-case get (501)", req(b"get /hello.txt HTTP/1.1"), False),
    ("a request line of one word (501)", req(b"GARBAGE"), False),
    ("an empty line, then the end (501)", b"\r\n", True),
    ("nothing, then the end", b"", True),
    ("a control byte first (400)", b"\x01GET / HTTP/1.1\r\n\r\n", False),
    ("a TLS handshake's first bytes (400)", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", False),
    ("a long header line, dropped whole", req(b"GET /hello.txt HTTP/1.1", b"X-Long: " + b"a" * 5000,
                                              b"Range: bytes=0-2"), False),
    ("many header lines", req(b"GET /hello.txt HTTP/1.1", *[b"X-H%d: v" % i for i in range(200)]), False),
    ("a long request line (414)", req(b"GET /" + b"a" * 20000 + b" HTTP/1.1"), False),
    ("a long escaped target (414)", req(b"GET /" + b"%41" * 4100 + b" HTTP/1.1"), False),
    ("a long missing path (404)", req(b"GET /" + b"b" * 3000 + b" HTTP/1.1"), False),
    ("request text that needs escaping in the log",
     req(b"GET /\x1b[31mred\\%0d%0a.txt HTTP/1.1"), False),
    ("a head cut off before its end", b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n", True),
]

# Each configuration is a run of both programs with these options.
CONFIGURATIONS = [
    ("defaults", []),
    ("no name, no listings", ["-nn", "-nd"]),
    ("another default document", ["-d", "note.log"]),
]

STAMP = re.compile(rb"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                   rb"[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} : ")
DATE_LINE = re.compile(rb"\r\nDate: [^\r\n]*\r\n")


def mask_response(data):
    """The response with the Date line of its head masked; nothing else."""
    end = data.find(b"\r\n\r\n")
    head, rest = (data, b"") if end < 0 else (data[:end + 4], data[end + 4:])
    return DATE_LINE.sub(b"\r\nDate: <masked>\r\n", head, count=1) + rest


def mask_log_line(line):
    """The log line with the access record's time stamp masked; nothing else."""
    return STAMP.sub(b"<masked> : ", line, count=1)


def free_ports(n):
    """n different loopback ports that are free now, each held until all are found."""
    held = []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            held.append(s)
            s.bind((HOST, 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def make_root(top):
    root = os.path.join(top, "root")
    for d in DIRECTORIES:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for rel, data in FIXTURES.items():
        path = os.path.join(root, rel)
        with open(path, "wb") as f:
            f.write(data)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), (FIXED_MTIME, FIXED_MTIME))
    return root


def read_to_end(s):
    """What the server sends until it closes, within IO_TIMEOUT of silence and MAX_RESPONSE bytes."""
    data = b""
    deadline = time.monotonic() + IO_TIMEOUT
    while len(data) <= MAX_RESPONSE:
        left = deadline - time.monotonic()
        if left <= 0:
            return data + b"<client: no end within the time>"
        ready, _, _ = select.select([s], [], [], left)
        if not ready:
            continue
        try:
            piece = s.recv(65536)
        except ConnectionResetError:
            return data + b"<client: connection reset>"
        if not piece:
            return data
        data += piece
        deadline = time.monotonic() + IO_TIMEOUT
    return data + b"<client: response too long>"


def exchange(server_port, client_port, data, half_close):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # The same client port for the same case in both runs, so that the access records, which
        # name it, are compared as they are. The runs connect to servers one after the other; a
        # connection of the first that waits out its close on this port does not hold it.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((HOST, client_port))
        s.settimeout(IO_TIMEOUT)
        s.connect((HOST, server_port))
        if data:
            s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_to_end(s)


class Server:
    def __init__(self, program, root, log_path, port, options):
        self.args = [program, "-p", str(port), "-i", HOST, "-r", root, "-l", log_path] + options
        self.proc = None
        self.out_path = log_path + ".stdout"

    def __enter__(self):
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            with open(self.out_path, "rb") as f:
                if b"--- Listening on port" in f.read():
                    return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("%s did not start listening: %r" % (self.args[0], open(self.out_path, "rb").read()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(STOP_TIMEOUT)
        self.out.close()

    def __exit__(self, *exc):
        self.stop()


def run(program, root, log_path, server_port, client_ports, options):
    """The responses of one program to every case and the lines of its log."""
    if os.path.exists(log_path):
        os.remove(log_path)
    responses = []
    with Server(program, root, log_path, server_port, options):
        for (label, data, half_close), client_port in zip(CASES, client_ports):
            responses.append(exchange(server_port, client_port, data, half_close))
    with open(log_path, "rb") as f:
        log = f.read().splitlines()
    os.remove(log_path)
    return responses, log


def first_difference(a, b):
    n = min(len(a), len(b))
    i = next((k for k in range(n) if a[k] != b[k]), n)
    return "at byte %d: old %r, new %r" % (i, a[max(0, i - 20):i + 40], b[max(0, i - 20):i + 40])


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    old, new = (os.path.abspath(p) for p in sys.argv[1:3])
    for p in (old, new):
        if not os.access(p, os.X_OK):
            print("not a program: %s" % p, file=sys.stderr)
            return 2
    top = tempfile.mkdtemp(prefix="qd-wire-")
    differences = 0
    compared = 0
    try:
        root = make_root(top)
        log_path = os.path.join(top, "access.log")
        for config_label, options in CONFIGURATIONS:
            server_port, *client_ports = free_ports(1 + len(CASES))
            old_responses, old_log = run(old, root, log_path, server_port, client_ports, options)
            new_responses, new_log = run(new, root, log_path, server_port, client_ports, options)
            print("=== %s (%s)" % (config_label, " ".join(options) or "no options"))
            for (label, _, _), a, b in zip(CASES, old_responses, new_responses):
                a, b = mask_response(a), mask_response(b)
                compared += 1
                status = a.split(b"\r\n", 1)[0].decode("latin-1") or "(nothing)"
                if a == b:
                    print("  same       %-48s %s, %d bytes" % (label, status, len(a)))
                else:
                    differences += 1
                    print("  DIFFERENT  %-48s %s" % (label, first_difference(a, b)))
            a_log = [mask_log_line(l) for l in old_log]
            b_log = [mask_log_line(l) for l in new_log]
            compared += 1
            if a_log == b_log:
                print("  same       %-48s %d lines" % ("the log", len(a_log)))
            else:
                differences += 1
                print("  DIFFERENT  the log (%d lines old, %d new)" % (len(a_log), len(b_log)))
                for i in range(max(len(a_log), len(b_log))):
                    x = a_log[i] if i < len(a_log) else b"<none>"
                    y = b_log[i] if i < len(b_log) else b"<none>"
                    if x != y:
                        print("    line %d old: %r\n    line %d new: %r" % (i + 1, x, i + 1, y))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    if differences:
        print("VERDICT: %d of %d comparisons differ" % (differences, compared))
        return 1
    print("VERDICT: identical (%d comparisons: %d responses in %d configurations and their logs; "
          "only Date lines and record time stamps masked)" % (compared, compared - len(CONFIGURATIONS),
                                                             len(CONFIGURATIONS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
