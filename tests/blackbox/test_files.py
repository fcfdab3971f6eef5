"""The file responder: whole files, byte ranges, validators, redirects, default documents."""
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import (HTTP_DATE, LINE_ENDINGS, SERVER_STRING, Server, ServerSuite, error_page as page, http_date,
                     parse_access_record, skip_under_wine)

MTIME = 784111777           # Sun, 06 Nov 1994 08:49:37 GMT
INDEX_MTIME = 1700000000    # Tue, 14 Nov 2023 22:13:20 GMT

DATA = bytes((i * 7 + 3) % 251 for i in range(1000))
INDEX = b"<html>the docs index</html>\n"
README = b"<html>readme beside</html>\n"
MID = bytes((i * 13 + i // 251) % 256 for i in range(1 << 20))
BIG = os.urandom(3 * (1 << 20) + 123)

# The extensions the server names a type for, and the type it answers.
KNOWN_TYPES = [
    ("html", "text/html"), ("htm", "text/html"), ("xml", "text/xml"), ("txt", "text/plain"), ("c", "text/plain"),
    ("h", "text/plain"), ("ini", "text/plain"), ("cpp", "text/plain"), ("log", "text/plain"),
    ("jpeg", "image/jpeg"), ("jpg", "image/jpeg"), ("png", "image/png"), ("bmp", "image/bmp"),
    ("gif", "image/gif"), ("ico", "image/x-icon"), ("css", "text/css"), ("js", "text/javascript"),
    ("mjs", "text/javascript"), ("json", "application/json"), ("map", "application/json"),
    ("wasm", "application/wasm"), ("svg", "image/svg+xml"), ("webp", "image/webp"), ("avif", "image/avif"),
    ("mp4", "video/mp4"), ("m4v", "video/mp4"), ("webm", "video/webm"), ("ogv", "video/ogg"),
    ("mp3", "audio/mpeg"), ("m4a", "audio/mp4"), ("ogg", "audio/ogg"), ("oga", "audio/ogg"),
    ("opus", "audio/ogg"), ("wav", "audio/wav"), ("flac", "audio/flac"), ("pdf", "application/pdf"),
    ("woff", "font/woff"), ("woff2", "font/woff2"), ("ttf", "font/ttf"), ("otf", "font/otf"),
    ("csv", "text/csv"), ("xhtml", "application/xhtml+xml"),
]

# The Content-Type line of a type: the plain-text types name their charset there, the access record
# keeps the media type alone.
CHARSET_TYPES = ("text/plain", "text/csv")


def head_type(ctype):
    return ctype + "; charset=utf-8" if ctype in CHARSET_TYPES else ctype


PLAIN = head_type("text/plain")

FULL_HEAD = ["Content-Type", "Last-Modified", "Content-Range", "Content-Length", "Server", "Date", "Connection"]
PAGE_HEAD = ["Content-Type", "Server", "Date", "Connection"]


LM = http_date(MTIME)
PAGE_416 = page(416, "Requested Range Not Satisfiable")


def write(srv, rel, data, mtime=None):
    path = srv.write(rel, data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def without_date(headers):
    return [(n, v) for n, v in headers if n != "Date"]


class FileResponder(ServerSuite):
    @classmethod
    def setUpClass(cls):
        srv = cls.suite_server()
        write(srv, "a.txt", DATA, MTIME)
        write(srv, "empty.txt", b"", MTIME)
        write(srv, "mid.bin", MID)
        write(srv, "big.bin", BIG)
        write(srv, "docs/index.html", INDEX, INDEX_MTIME)
        write(srv, "docs/start.txt", b"start document\n")
        write(srv, "readmeindex.html", README, MTIME)
        srv.mkdir("a b")
        srv.mkdir("c&d")
        srv.mkdir("caf\u00e9")
        cls.types = [
            ("html", "page.html", "text/html"),
            ("HTM upper case", "PAGE2.HTM", "text/html"),
            ("Html mixed case", "a.Html", "text/html"),
            ("xml", "doc.xml", "text/xml"),
            ("txt", "notes.txt", "text/plain"),
            ("c", "x.c", "text/plain"),
            ("h", "x.h", "text/plain"),
            ("ini", "x.ini", "text/plain"),
            ("cpp", "x.cpp", "text/plain"),
            ("log", "x.log", "text/plain"),
            ("JPG upper case", "photo.JPG", "image/jpeg"),
            ("jpeg", "photo2.jpeg", "image/jpeg"),
            ("png", "p.png", "image/png"),
            ("bmp", "p.bmp", "image/bmp"),
            ("gif", "p.gif", "image/gif"),
            ("ico", "favicon.ico", "image/x-icon"),
            ("no extension", "noext", None),
            ("only the last extension counts", "archive.tar.gz", None),
            ("longer extension than a row", "a.htmlx", None),
            ("shortened extension", "a.ht", None),
            ("dot only in the directory name", "d.old/readme", None),
            ("a source map's last extension", "app.min.js.map", "application/json"),
            ("a shortened woff", "font.wof", None),
            ("woff2 is not woff", "font.woff3", None),
            ("eight bytes ending in a known name", "a.xxxxhtml", None),
        ]
        # Every extension the server knows, in lower and in upper case (names that differ in more
        # than case, for file systems that fold it).
        for ext, ctype in KNOWN_TYPES:
            cls.types.append((ext, "lower-%s.%s" % (ext, ext), ctype))
            cls.types.append((ext.upper() + " upper case", "UPPER-%s.%s" % (ext, ext.upper()), ctype))
        for _, name, _ in cls.types:
            write(srv, name, b"typed " + name.encode(), MTIME)
        srv.start()

    # --- helpers ---------------------------------------------------------------------
    def record(self, line):
        rec = parse_access_record(line)
        self.assertIsNotNone(rec, "no access record for the request: %r" % line)
        return rec

    def assert_whole(self, r, data=DATA, ctype=PLAIN, lm=LM):
        self.assertEqual(r.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(r.header_names(), FULL_HEAD)
        self.assertEqual(r.header("Content-Type"), ctype)
        self.assertEqual(r.header("Last-Modified"), lm)
        self.assertEqual(r.header("Content-Range"), "bytes 0-%d/%d" % (len(data) - 1, len(data)))
        self.assertEqual(r.header("Content-Length"), str(len(data)))
        self.assertEqual(r.header("Server"), SERVER_STRING)
        self.assertRegex(r.header("Date"), HTTP_DATE)
        self.assertEqual(r.body, data)

    def assert_partial(self, r, first, last, data=DATA, ctype=PLAIN):
        self.assertEqual(r.status_line, "HTTP/1.1 206 Partial Content")
        self.assertEqual(r.header_names(), FULL_HEAD)
        self.assertEqual(r.header("Content-Type"), ctype)
        self.assertEqual(r.header("Content-Range"), "bytes %d-%d/%d" % (first, last, len(data)))
        self.assertEqual(r.header("Content-Length"), str(last - first + 1))
        self.assertEqual(len(r.body), last - first + 1)
        self.assertEqual(r.body, data[first:last + 1])

    def assert_not_modified(self, r):
        self.assertEqual(r.status_line, "HTTP/1.1 304 Not Modified")
        self.assertEqual(r.header_names(), FULL_HEAD)
        self.assertEqual(r.header("Last-Modified"), LM)
        self.assertEqual(r.header("Content-Range"), "bytes 0-999/1000")
        self.assertEqual(r.header("Content-Length"), "1000")
        self.assertEqual(r.body, b"")

    def assert_unsatisfiable(self, r, head_only=False, size=len(DATA)):
        self.assertEqual(r.status_line, "HTTP/1.1 416 Requested Range Not Satisfiable")
        self.assertEqual(r.header_names(), ["Content-Type", "Content-Range", "Server", "Date", "Connection"])
        self.assertEqual(r.header("Content-Type"), PLAIN)
        self.assertEqual(r.header("Content-Range"), "bytes */%d" % size)
        self.assertEqual(r.header("Connection"), "close")
        self.assertEqual(r.body, b"" if head_only else PAGE_416)

    def check(self, r, expect):
        kind = expect[0]
        if kind == "whole":
            self.assert_whole(r)
        elif kind == "partial":
            self.assert_partial(r, expect[1], expect[2])
        elif kind == "304":
            self.assert_not_modified(r)
        elif kind == "416":
            self.assert_unsatisfiable(r)
        else:
            raise ValueError(kind)

    # --- whole files -----------------------------------------------------------------
    def test_whole_file_with_head_lines_in_order(self):
        rows = [
            ("no header lines", []),
            ("unrelated header lines", ["Host: 127.0.0.1", "Accept: */*", "User-Agent: bb"]),
        ]
        for label, headers in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_name):
                    r, line = self.srv.request_logged("GET", "/a.txt", headers, eol)
                    self.assert_whole(r)
                    rec = self.record(line)
                    self.assertEqual(rec["info"], " /a.txt ;")
                    self.assertEqual((rec["code"], rec["reason"], rec["subject"]), ("200", "OK", "text/plain"))

    def test_last_modified_is_the_files_modification_time(self):
        rows = [("1994, one-digit day", 784111777), ("2023", 1700000000), ("leap day 2024", 1709164800)]
        for label, mtime in rows:
            with self.subTest(label):
                write(self.srv, "dated.txt", b"dated", mtime)
                r = self.srv.get("/dated.txt")
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Last-Modified"), http_date(mtime))

    def test_content_type_comes_from_the_extension(self):
        for label, name, ctype in self.types:
            with self.subTest(label, name=name):
                r, line = self.srv.request_logged("GET", "/" + name)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b"typed " + name.encode())
                self.assertEqual(r.header("Content-Type"), head_type(ctype) if ctype else None)
                names = FULL_HEAD if ctype else FULL_HEAD[1:]
                self.assertEqual(r.header_names(), names)
                self.assertEqual(self.record(line)["subject"], ctype or "")

    def test_plain_text_names_its_charset_in_the_head_only(self):
        # UTF-8 text, which a browser shows as mojibake when the head names no charset.
        utf8 = "\u4e2d\u6587 \U0001F600 Gr\u00fc\u00dfe\n".encode("utf-8")
        rows = [
            # (label, name, method, headers, Content-Type line, status, record subject)
            ("plain text", "utf8.txt", "GET", [], "text/plain; charset=utf-8", 200, "text/plain"),
            ("upper-case TXT", "UTF8B.TXT", "GET", [], "text/plain; charset=utf-8", 200, "text/plain"),
            ("a log file", "utf8.log", "GET", [], "text/plain; charset=utf-8", 200, "text/plain"),
            ("comma-separated values", "utf8.csv", "GET", [], "text/csv; charset=utf-8", 200, "text/csv"),
            ("a range of plain text", "utf8.txt", "GET", ["Range: bytes=0-2"], "text/plain; charset=utf-8",
             206, "text/plain"),
            ("HEAD of plain text", "utf8.txt", "HEAD", [], "text/plain; charset=utf-8", 200, "text/plain"),
            ("HTML names its own", "utf8.html", "GET", [], "text/html", 200, "text/html"),
            ("XML names its own", "utf8.xml", "GET", [], "text/xml", 200, "text/xml"),
            ("a stylesheet is unchanged", "utf8.css", "GET", [], "text/css", 200, "text/css"),
            ("JSON is unchanged", "utf8.json", "GET", [], "application/json", 200, "application/json"),
        ]
        for _, name, _, _, _, _, _ in rows:
            write(self.srv, name, utf8)
        for label, name, method, headers, line_type, status, subject in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_name):
                    r, line = self.srv.request_logged(method, "/" + name, headers, eol)
                    self.assertEqual(r.status, status)
                    self.assertEqual(r.header("Content-Type"), line_type)
                    if method == "GET":
                        self.assertEqual(r.body, utf8 if status == 200 else utf8[:3])
                    rec = self.record(line)
                    self.assertEqual(rec["subject"], subject)
                    self.assertTrue(line.endswith(" : " + subject), line)

    def test_empty_file_has_no_range_or_length(self):
        rows = [
            ("plain", []),
            ("with a range", ["Range: bytes=0-10"]),
            ("with a suffix range", ["Range: bytes=-5"]),
            ("with an unsatisfiable range", ["Range: bytes=10-"]),
        ]
        for label, headers in rows:
            for eol_name, eol in LINE_ENDINGS:
                for method in ("GET", "HEAD"):
                    with self.subTest(label, eol=eol_name, method=method):
                        r = self.srv.request(method, "/empty.txt", headers, eol)
                        self.assertEqual(r.status_line, "HTTP/1.1 200 OK")
                        self.assertEqual(r.header_names(), ["Content-Type", "Last-Modified", "Server", "Date", "Connection"])
                        self.assertEqual(r.header("Last-Modified"), LM)
                        self.assertEqual(r.body, b"")

    def test_file_of_several_mebibytes_is_byte_exact(self):
        r = self.srv.get("/big.bin")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Length"), str(len(BIG)))
        self.assertIsNone(r.header("Content-Type"))
        self.assertEqual(len(r.body), len(BIG))
        self.assertEqual(r.body, BIG)

    # --- ranges ----------------------------------------------------------------------
    def test_byte_ranges(self):
        rows = [
            ("first and last", "bytes=100-199", ("partial", 100, 199)),
            ("open end", "bytes=900-", ("partial", 900, 999)),
            ("last byte open", "bytes=999-", ("partial", 999, 999)),
            ("first byte only", "bytes=0-0", ("partial", 0, 0)),
            ("last byte only", "bytes=999-999", ("partial", 999, 999)),
            ("whole file as a range", "bytes=0-999", ("partial", 0, 999)),
            ("last position at the end is clamped", "bytes=500-1000", ("partial", 500, 999)),
            ("last position far past the end is clamped", "bytes=500-99999", ("partial", 500, 999)),
            ("suffix", "bytes=-100", ("partial", 900, 999)),
            ("suffix of one byte", "bytes=-1", ("partial", 999, 999)),
            ("suffix as long as the file", "bytes=-1000", ("partial", 0, 999)),
            ("suffix longer than the file", "bytes=-5000", ("partial", 0, 999)),
            ("list: first range only", "bytes=0-99,200-299", ("partial", 0, 99)),
            ("bytes= after other text", "x bytes=10-19", ("partial", 10, 19)),
            ("last below first: ignored", "bytes=500-100", ("whole",)),
            ("not a range: ignored", "bytes=abc", ("whole",)),
            ("dash only: ignored", "bytes=-", ("whole",)),
            ("nothing after bytes=: ignored", "bytes=", ("whole",)),
            ("no bytes= unit: ignored", "items=0-9", ("whole",)),
            ("empty suffix", "bytes=-0", ("416",)),
            ("first position at the end", "bytes=1000-", ("416",)),
            ("first and last past the end", "bytes=1000-1005", ("416",)),
            ("first position far past the end", "bytes=5000-", ("416",)),
            ("last position past any 64-bit value: to the end", "bytes=0-99999999999999999999999", ("partial", 0, 999)),
            ("last position just past 64 bits, from the middle", "bytes=900-9223372036854775808",
             ("partial", 900, 999)),
            ("suffix past any 64-bit value: the whole file", "bytes=-99999999999999999999999", ("partial", 0, 999)),
            ("first position past any 64-bit value", "bytes=99999999999999999999999-", ("416",)),
        ]
        for label, value, expect in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, range=value, eol=eol_name):
                    r, line = self.srv.request_logged("GET", "/a.txt", ["Range: " + value], eol)
                    self.check(r, expect)
                    rec = self.record(line)
                    self.assertEqual(rec["code"], str(r.status))
                    self.assertEqual(rec["subject"], "text/plain")
                    self.assertEqual(rec["info"], " /a.txt ;")

    def test_if_range(self):
        rows = [
            ("matching date: range applies", ["Range: bytes=100-199", "If-Range: " + LM], ("partial", 100, 199)),
            ("If-Range before Range", ["If-Range: " + LM, "Range: bytes=100-199"], ("partial", 100, 199)),
            ("matching date with a suffix range", ["Range: bytes=-100", "If-Range: " + LM], ("partial", 900, 999)),
            ("older date: whole file", ["Range: bytes=100-199", "If-Range: Sat, 05 Nov 1994 08:49:37 GMT"],
             ("whole",)),
            ("newer date: whole file", ["Range: bytes=100-199", "If-Range: Mon, 07 Nov 1994 08:49:37 GMT"],
             ("whole",)),
            ("same instant in another form", ["Range: bytes=100-199", "If-Range: Sunday, 06-Nov-94 08:49:37 GMT"],
             ("whole",)),
            ("entity tag: whole file", ["Range: bytes=100-199", 'If-Range: "abc123"'], ("whole",)),
            ("weak entity tag: whole file", ["Range: bytes=100-199", 'If-Range: W/"abc123"'], ("whole",)),
            ("empty value: whole file", ["Range: bytes=100-199", "If-Range: "], ("whole",)),
            ("If-Range alone", ["If-Range: " + LM], ("whole",)),
            ("two Range lines", ["Range: bytes=100-199", "Range: bytes=300-399"], ("whole",)),
            ("unsatisfiable with a matching If-Range", ["Range: bytes=1000-", "If-Range: " + LM], ("whole",)),
            ("unsatisfiable with another If-Range", ["Range: bytes=1000-", 'If-Range: "x"'], ("whole",)),
            ("If-Range name in lower case, another validator", ["Range: bytes=100-199", 'if-range: "x"'],
             ("whole",)),
        ]
        for label, headers, expect in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_name):
                    self.check(self.srv.get("/a.txt", headers, eol), expect)

    def test_header_names_in_any_case_with_optional_blanks(self):
        # Proxies speaking HTTP/2 to their clients pass names on in lower case.
        rows = [
            ("lower case, no blank", ["range:bytes=0-9"], ("partial", 0, 9)),
            ("lower case", ["range: bytes=0-1"], ("partial", 0, 1)),
            ("no blank", ["Range:bytes=0-1"], ("partial", 0, 1)),
            ("upper case", ["RANGE: bytes=0-1"], ("partial", 0, 1)),
            ("a blank before the name continues another line", [" Range: bytes=0-1"], ("whole",)),
            ("upper case, two blanks and one after", ["RANGE:  bytes=0-9 "], ("partial", 0, 9)),
            ("tabs around the value", ["Range:\tbytes=10-19\t"], ("partial", 10, 19)),
            ("lower-case suffix range", ["range: bytes=-100"], ("partial", 900, 999)),
            ("lower-case unsatisfiable range", ["range: bytes=1000-"], ("416",)),
            ("lower-case if-modified-since", ["if-modified-since: " + LM], ("304",)),
            ("upper case, no blank, blank after", ["IF-MODIFIED-SINCE:" + LM + " "], ("304",)),
            ("lower-case if-range with the date", ["range: bytes=100-199", "if-range: " + LM], ("partial", 100, 199)),
            ("lower-case if-range with an older date",
             ["range: bytes=100-199", "if-range: Sat, 05 Nov 1994 08:49:37 GMT"], ("whole",)),
            ("a blank before the colon is another name", ["Range : bytes=0-9"], ("whole",)),
            ("a longer name is another name", ["X-Range: bytes=0-9"], ("whole",)),
        ]
        for label, headers, expect in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_name):
                    self.check(self.srv.get("/a.txt", headers, eol), expect)

    def test_range_in_the_middle_of_a_mebibyte(self):
        rows = [
            ("100 bytes in the middle", 524288, 524387),
            ("across buffer boundaries", 16000, 50000),
            ("the last 100 bytes", len(MID) - 100, len(MID) - 1),
            ("over half a mebibyte from an odd offset", 1001, 1001 + 600000),
            ("all but the first byte", 1, len(MID) - 1),
        ]
        for label, first, last in rows:
            with self.subTest(label):
                r = self.srv.get("/mid.bin", ["Range: bytes=%d-%d" % (first, last)])
                self.assertEqual(r.status, 206)
                self.assertEqual(r.header("Content-Range"), "bytes %d-%d/%d" % (first, last, len(MID)))
                self.assertEqual(r.header("Content-Length"), str(last - first + 1))
                self.assertEqual(len(r.body), last - first + 1)
                self.assertEqual(r.body, MID[first:last + 1])

    def test_unsatisfiable_range_access_record(self):
        r, line = self.srv.request_logged("GET", "/a.txt", ["Range: bytes=1000-"])
        self.assert_unsatisfiable(r)
        rec = self.record(line)
        self.assertEqual((rec["info"], rec["code"], rec["reason"], rec["subject"]),
                         (" /a.txt ;", "416", "Requested Range Not Satisfiable", "text/plain"))

    # --- If-Modified-Since -----------------------------------------------------------
    def test_if_modified_since(self):
        rows = [
            ("exact date", ["If-Modified-Since: " + LM], ("304",)),
            ("exact date with a length", ["If-Modified-Since: " + LM + "; length=1000"], ("304",)),
            ("RFC 850 form of the same instant", ["If-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT"], ("whole",)),
            ("asctime form of the same instant", ["If-Modified-Since: Sun Nov  6 08:49:37 1994"], ("whole",)),
            ("lower case", ["If-Modified-Since: " + LM.lower()], ("whole",)),
            ("older date", ["If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT"], ("whole",)),
            ("newer date", ["If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT"], ("whole",)),
            ("cut short", ["If-Modified-Since: " + LM[:-4]], ("whole",)),
            ("later line replaces earlier, matching last",
             ["If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT", "If-Modified-Since: " + LM], ("304",)),
            ("later line replaces earlier, matching first",
             ["If-Modified-Since: " + LM, "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT"], ("whole",)),
            ("name in lower case", ["if-modified-since: " + LM], ("304",)),
            ("no blank after the colon", ["If-Modified-Since:" + LM], ("304",)),
            ("match wins over a range", ["If-Modified-Since: " + LM, "Range: bytes=100-199"], ("304",)),
            ("match wins over an unsatisfiable range", ["Range: bytes=1000-", "If-Modified-Since: " + LM],
             ("304",)),
            ("match wins over a range with If-Range",
             ["If-Modified-Since: " + LM, "Range: bytes=100-199", "If-Range: " + LM], ("304",)),
            ("no match: the range applies",
             ["If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT", "Range: bytes=100-199"], ("partial", 100, 199)),
        ]
        for label, headers, expect in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_name):
                    self.check(self.srv.get("/a.txt", headers, eol), expect)

    def test_not_modified_access_record(self):
        r, line = self.srv.request_logged("GET", "/a.txt", ["If-Modified-Since: " + LM])
        self.assert_not_modified(r)
        rec = self.record(line)
        self.assertEqual((rec["info"], rec["code"], rec["reason"], rec["subject"]),
                         (" /a.txt ;", "304", "Not Modified", "text/plain"))

    # --- HEAD ------------------------------------------------------------------------
    def test_head_gives_the_head_of_get_without_body(self):
        rows = [
            ("whole file", [], 200),
            ("range", ["Range: bytes=100-199"], 206),
            ("not modified", ["If-Modified-Since: " + LM], 304),
            ("unsatisfiable range", ["Range: bytes=1000-"], 416),
            ("unsatisfiable range with If-Range", ["Range: bytes=1000-", "If-Range: " + LM], 200),
        ]
        for label, headers, status in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_name):
                    g = self.srv.get("/a.txt", headers, eol)
                    h, line = self.srv.request_logged("HEAD", "/a.txt", headers, eol)
                    self.assertEqual(h.status, status)
                    self.assertEqual(h.status_line, g.status_line)
                    self.assertEqual(without_date(h.headers), without_date(g.headers))
                    self.assertRegex(h.header("Date"), HTTP_DATE)
                    self.assertEqual(h.body, b"")
                    self.assertEqual(self.record(line)["code"], str(status))
                    if status == 416:
                        self.assertEqual(h.header_names(), ["Content-Type", "Content-Range", "Server", "Date",
                                                            "Connection"])
                        self.assertEqual(h.header("Content-Range"), "bytes */1000")

    # --- redirects, default documents, refusals --------------------------------------
    def test_directory_without_slash_is_redirected(self):
        rows = [
            ("plain", "/docs", "/docs", "/docs/"),
            ("query dropped", "/docs?x=1", "/docs", "/docs/"),
            ("two leading slashes", "//docs", "//docs", "/docs/"),
            ("three leading slashes", "///docs", "///docs", "/docs/"),
            ("blank in the name", "/a%20b", "/a b", "/a%20b/"),
            ("ampersand in the name", "/c%26d", "/c&d", "/c%26d/"),
            ("non-ASCII name", "/caf%C3%A9", "/caf\u00e9", "/caf%C3%A9/"),
        ]
        for label, target, decoded, location in rows:
            for method in ("GET", "HEAD"):
                with self.subTest(label, method=method):
                    r, line = self.srv.request_logged(method, target)
                    self.assertEqual(r.status_line, "HTTP/1.1 301 Moved Permanently")
                    self.assertEqual(r.header_names(), ["Location", "Server", "Date", "Connection"])
                    self.assertEqual(r.header("Location"), location)
                    self.assertEqual(r.body, b"" if method == "HEAD" else page(301, "Moved Permanently"))
                    rec = self.record(line)
                    self.assertEqual((rec["code"], rec["reason"], rec["subject"]), ("301", "Moved Permanently", ""))
                    self.assertEqual(rec["info"], " " + decoded)

    def test_default_document(self):
        for method in ("GET", "HEAD"):
            with self.subTest(method=method):
                r, line = self.srv.request_logged(method, "/docs/")
                self.assertEqual(r.status_line, "HTTP/1.1 200 OK")
                self.assertEqual(r.header_names(), FULL_HEAD)
                self.assertEqual(r.header("Content-Type"), "text/html")
                self.assertEqual(r.header("Last-Modified"), http_date(INDEX_MTIME))
                self.assertEqual(r.header("Content-Length"), str(len(INDEX)))
                self.assertEqual(r.body, b"" if method == "HEAD" else INDEX)
                rec = self.record(line)
                self.assertEqual(rec["info"], " /docs/[index.html] ;")
                self.assertEqual((rec["code"], rec["subject"]), ("200", "text/html"))

    def test_default_document_from_the_command_line(self):
        with Server(["-d", "start.txt"]) as srv:
            write(srv, "docs/index.html", INDEX)
            write(srv, "docs/start.txt", b"start document\n")
            r, line = srv.request_logged("GET", "/docs/")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), PLAIN)
            self.assertEqual(r.body, b"start document\n")
            self.assertEqual(self.record(line)["info"], " /docs/[start.txt] ;")

    def test_missing_name_runs_on_into_the_default_document(self):
        r, line = self.srv.request_logged("GET", "/readme")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/html")
        self.assertEqual(r.header("Last-Modified"), LM)
        self.assertEqual(r.body, README)
        self.assertEqual(self.record(line)["info"], " /readme[index.html] ;")

    def test_missing_file_is_not_found(self):
        rows = [
            ("missing file", "/missing.txt", "/missing.txt"),
            ("missing file in a directory", "/docs/missing.html", "/docs/missing.html"),
            ("missing directory", "/nowhere/", "/nowhere/"),
            ("file named as a directory", "/a.txt/", "/a.txt/"),
        ]
        for label, target, decoded in rows:
            for method in ("GET", "HEAD"):
                with self.subTest(label, method=method):
                    r, line = self.srv.request_logged(method, target)
                    self.assertEqual(r.status_line, "HTTP/1.1 404 Not Found")
                    self.assertEqual(r.header_names(), ["Server", "Date", "Connection"])
                    self.assertEqual(r.body, b"" if method == "HEAD" else page(404, "Not Found"))
                    rec = self.record(line)
                    self.assertEqual((rec["info"], rec["code"], rec["reason"], rec["subject"]),
                                     (" " + decoded + " ;", "404", "Not Found", ""))
                    self.assertTrue(line.endswith("404 Not Found : "), line)

    @skip_under_wine("a FIFO cannot be made in a Windows file system")
    def test_neither_file_nor_directory_is_forbidden(self):
        with Server() as srv:
            os.mkfifo(os.path.join(srv.root, "pipe"))
            for method in ("GET", "HEAD"):
                with self.subTest(method=method):
                    r, line = srv.request_logged(method, "/pipe")
                    self.assertEqual(r.status_line, "HTTP/1.1 403 Forbidden")
                    self.assertEqual(r.header_names(), ["Server", "Date", "Connection"])
                    self.assertEqual(r.body, b"" if method == "HEAD" else page(403, "Forbidden"))
                    rec = self.record(line)
                    self.assertEqual((rec["info"], rec["code"], rec["reason"], rec["subject"]),
                                     (" /pipe ;", "403", "Forbidden", ""))


def without_access_prefix():
    """What runs the server so that a file of mode 000 keeps it out: nothing for anyone but root; for
    root, setpriv with the two capabilities that let root read every file dropped (the server stays
    root and owns its root). None when root cannot give them up here."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    prefix = [setpriv, "--bounding-set=-dac_override,-dac_read_search", "--"]
    with tempfile.TemporaryDirectory(prefix="qd-bb-") as d:
        probe = os.path.join(d, "probe")
        with open(probe, "wb"):
            pass
        os.chmod(probe, 0)
        done = subprocess.run(prefix + ["cat", probe], capture_output=True)
    return prefix if done.returncode != 0 else None


class UnreadableFiles(unittest.TestCase):
    """A file that exists but may not be read is refused with 403, never taken for missing (404)."""

    @skip_under_wine("Wine gives every file to its root user whatever its mode; the sharing suite "
                     "of the Windows tests has the file another program holds")
    def test_file_without_read_access_is_forbidden(self):
        prefix = without_access_prefix()
        if prefix is None:
            self.skipTest("run as root, and root cannot give up reading every file here (setpriv)")
        with Server(prefix=prefix + harness.PREFIX) as srv:
            write(srv, "secret.txt", b"secret")
            write(srv, "docs/index.html", INDEX)
            write(srv, "open.txt", b"open")
            write(srv, "readmeindex.html", README)
            for rel in ("secret.txt", "docs/index.html", "readmeindex.html"):
                os.chmod(os.path.join(srv.root, rel), 0)
            rows = [
                # (label, target, status, the record's detail)
                ("a file of mode 000", "/secret.txt", 403, " /secret.txt ;"),
                ("a default document of mode 000", "/docs/", 403, " /docs/[index.html] ;"),
                ("a name run on into a default document of mode 000", "/readme", 403,
                 " /readme[index.html] ;"),
                ("a readable file beside them", "/open.txt", 200, " /open.txt ;"),
                ("a missing file stays missing", "/nothere.txt", 404, " /nothere.txt ;"),
            ]
            reasons = {200: "OK", 403: "Forbidden", 404: "Not Found"}
            for label, target, status, info in rows:
                for method in ("GET", "HEAD"):
                    for eol_name, eol in LINE_ENDINGS:
                        with self.subTest(label, method=method, eol=eol_name):
                            r, line = srv.request_logged(method, target, [], eol)
                            self.assertEqual(r.status, status)
                            rec = self.record(line)
                            self.assertEqual((rec["info"], rec["code"], rec["reason"]),
                                             (info, str(status), reasons[status]))
                            if status == 200:
                                self.assertEqual(r.body, b"" if method == "HEAD" else b"open")
                            else:
                                self.assertEqual(r.header_names(), ["Server", "Date", "Connection"])
                                self.assertEqual(r.body, b"" if method == "HEAD"
                                                 else page(status, reasons[status]))

    def record(self, line):
        rec = parse_access_record(line)
        self.assertIsNotNone(rec, "no access record for the request: %r" % line)
        return rec


def pattern(size):
    """Bytes in which every offset of a few mebibytes has its own neighbourhood."""
    return bytes((i * 31 + (i >> 8) * 7 + (i >> 16)) % 256 for i in range(size))


class FirstBytesWithTheHead(ServerSuite):
    """The head and the first body bytes leave in one buffer of 16 KiB; the rest follows by the
    system's file-to-socket call, or in 16 KiB chunks where there is none. Whatever the sizes, the
    client gets the same bytes: files and ranges are sized at the edges of that buffer."""
    BUFFER = 16384

    @classmethod
    def setUpClass(cls):
        cls.suite_server().start()

    def answer(self, method, name, data, headers, status, first, last):
        """Checks one answer about data (first..last the bytes it stands for); gives its head's length."""
        r = self.srv.request(method, "/" + name, headers)
        self.assertEqual(r.status, status, r.status_line)
        size = len(data)
        whole = status in (200, 304)
        self.assertEqual(r.header("Content-Range"),
                         "bytes %d-%d/%d" % (0 if whole else first, size - 1 if whole else last, size))
        self.assertEqual(r.header("Content-Length"), str(last - first + 1))
        self.assertEqual(r.header("Last-Modified"), LM)
        body = b"" if method == "HEAD" or status == 304 else data[first:last + 1]
        self.assertEqual(len(r.body), len(body))
        self.assertTrue(r.body == body, "the body differs from the file's bytes %d-%d" % (first, last))
        return len(r.raw) - len(r.body)

    def test_bodies_at_the_edges_of_the_first_buffer(self):
        # The head of a whole answer about a file whose size has five digits, as those below have.
        write(self.srv, "probe.bin", pattern(16000), MTIME)
        room = self.BUFFER - self.answer("HEAD", "probe.bin", pattern(16000), [], 200, 0, 15999)
        self.assertGreater(room, 15000)
        sizes = [
            ("one byte", 1),
            ("one byte less than the room behind the head", room - 1),
            ("the room behind the head", room),
            ("one byte more than the room", room + 1),
            ("the whole buffer", self.BUFFER),
            ("one byte more than the buffer", self.BUFFER + 1),
            ("three buffers and one byte", 3 * self.BUFFER + 1),
            ("a mebibyte and three bytes", (1 << 20) + 3),
        ]
        for label, size in sizes:
            data = pattern(size)
            name = "edge-%d.bin" % size
            write(self.srv, name, data, MTIME)
            last = size - 1
            for method in ("GET", "HEAD"):
                rows = [
                    ("whole", [], 200, 0, last),
                    ("not modified", ["If-Modified-Since: " + LM], 304, 0, last),
                    ("the last byte", ["Range: bytes=%d-" % last], 206, last, last),
                    ("the last 100 bytes", ["Range: bytes=-100"], 206, max(0, size - 100), last),
                ]
                if size > 1:
                    rows.append(("all but the first byte", ["Range: bytes=1-"], 206, 1, last))
                if size > 30000:
                    # A range whose body fills the room behind its own head, give or take a byte.
                    probe = self.answer(method, name, data, ["Range: bytes=10000-26000"], 206, 10000, 26000)
                    edge = 10000 + self.BUFFER - probe - 1
                    for d in (-1, 0, 1):
                        rows.append(("a range filling the room %+d" % d, ["Range: bytes=10000-%d" % (edge + d)],
                                     206, 10000, edge + d))
                for what, headers, status, first, end in rows:
                    with self.subTest(label, method=method, answer=what):
                        self.answer(method, name, data, headers, status, first, end)


class LargeFile(unittest.TestCase):
    SIZE = 5 << 30      # 5 GiB
    MARKS = [           # (offset, bytes written there)
        ((1 << 32) - 3, b"ACROSS"),             # across the 4 GiB line
        ((1 << 32) + 12345, b"beyond-four-gib"),
        ((5 << 30) - 8, b"THE-END!"),
    ]

    @skip_under_wine("a sparse file of 5 GiB cannot be relied on there")
    def test_file_over_four_gibibytes(self):
        with Server() as srv:
            path = os.path.join(srv.root, "huge.bin")
            with open(path, "wb") as f:
                f.truncate(self.SIZE)
                for offset, data in self.MARKS:
                    f.seek(offset)
                    f.write(data)
            if os.stat(path).st_blocks * 512 > (64 << 20):
                self.skipTest("the file system does not keep the file sparse")
            r = srv.head("/huge.bin")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Length"), "5368709120")
            self.assertEqual(r.header("Content-Range"), "bytes 0-5368709119/5368709120")
            self.assertEqual(r.body, b"")
            for offset, data in self.MARKS:
                first, last = offset, offset + len(data) - 1
                with self.subTest(offset=offset):
                    r = srv.get("/huge.bin", ["Range: bytes=%d-%d" % (first, last)])
                    self.assertEqual(r.status, 206)
                    self.assertEqual(r.header("Content-Range"), "bytes %d-%d/5368709120" % (first, last))
                    self.assertEqual(r.header("Content-Length"), str(len(data)))
                    self.assertEqual(r.body, data)
            with self.subTest("suffix"):
                r = srv.get("/huge.bin", ["Range: bytes=-8"])
                self.assertEqual(r.status, 206)
                self.assertEqual(r.header("Content-Range"), "bytes 5368709112-5368709119/5368709120")
                self.assertEqual(r.body, b"THE-END!")
            with self.subTest("open end past 4 GiB, head only"):
                first = (1 << 32) + 12345
                r = srv.head("/huge.bin", ["Range: bytes=%d-" % first])
                self.assertEqual(r.status, 206)
                self.assertEqual(r.header("Content-Length"), str(self.SIZE - first))
                self.assertEqual(r.header("Content-Range"), "bytes %d-5368709119/5368709120" % first)


if __name__ == "__main__":
    unittest.main()
