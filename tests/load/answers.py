"""The document root a load scenario serves and the answers expected from it: the generated site,
the weighted mix of requests (Plan) or the same ones in turn (CyclePlan), the answer each request
must get byte for byte (Expect), and the large patterned file that clients break off (Pattern).

Part of the load run (load.py, which puts the black-box harness on the module path).
"""
import os
import re
import time

import harness
from harness import HTTP_DATE, STAMP, http_date


HOST = "127.0.0.1"
MIB = 1024 * 1024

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
