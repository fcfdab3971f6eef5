"""Black-box tests of long request targets: a target is served whole or refused with 414, never cut.

A decoded path of up to 4093 bytes ("./", the path and its NUL fill the 4096 bytes that Linux takes)
is looked up whole; a longer one, and a request line longer than the reader's 16383 bytes, get
414 URI Too Long. Deep trees are built from segments of 200 bytes (a name may have at most 255).
Under Wine the file system's own Unix path (the prefix's dosdevices folder, the root and the target)
must stay below 4096 bytes as well, so the fixtures there stay below 3100 bytes of target.
"""
import os
import re
import unittest
import urllib.parse

from harness import LINE_ENDINGS, SERVER_STRING, UNDER_WINE, ServerSuite, error_page, exchange, parse_response

PAGE_414 = error_page(414, "URI Too Long")
# The most the reader takes of a request line (a CR before the LF counts), and the most of a
# decoded path.
LINE_MAX = 16383
PATH_MAX = 4093


def deep_dir(length):
    """A folder's target of exactly `length` bytes (at least 2): "/" and segments of at most 200 bytes."""
    parts = []
    rest = length
    n = 0
    while rest > 0:
        size = min(200, rest - 1)
        if rest - 1 - size == 1:
            size -= 1  # leave room for "/" and a segment of one byte, never of none
        parts.append("/" + chr(ord("a") + n % 26) * size)
        n += 1
        rest -= size + 1
    target = "".join(parts)
    assert len(target) == length, (len(target), length)
    return target


def deep_target(length, leaf):
    """A target of exactly `length` bytes: a deep folder, "/" and `leaf`; returns (target, folder)."""
    folder = deep_dir(length - len(leaf) - 1)
    return folder + "/" + leaf, folder


def make_path(root, target, data=None):
    """Makes the folders of `target` below `root`, and the file `data` when given, one name at a
    time from an open folder, so that no path handed to the system is longer than it takes."""
    names = [n for n in target.split("/") if n]
    leaf = names.pop() if data is not None else None
    fd = os.open(root, os.O_RDONLY)
    try:
        for name in names:
            try:
                os.mkdir(name, dir_fd=fd)
            except FileExistsError:
                pass
            sub = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = sub
        if leaf is not None:
            out = os.open(leaf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
            try:
                os.write(out, data)
            finally:
                os.close(out)
    finally:
        os.close(fd)


def all_escaped(target):
    return "".join("%%%02X" % b for b in target.encode("utf-8"))


class LongPaths(ServerSuite):
    @classmethod
    def setUpClass(cls):
        cls.suite_server()
        srv = cls.srv
        srv.write("kb1.txt", b"kb1 bytes\n")
        srv.write("index.html", b"<p>the root's own page</p>")
        cls.files = {}
        # Lengths of decoded targets that name a file; Linux also takes one at the very limit.
        lengths = [300, 1220, 3000] + ([] if UNDER_WINE else [PATH_MAX])
        for length in lengths:
            target, _ = deep_target(length, "f%d.txt" % length)
            data = ("file at a %d-byte path\n" % length).encode()
            make_path(srv.root, target, data)
            cls.files[length] = (target, data)
        # A folder listed at a 1011-byte path, with a subfolder and a file.
        cls.list_dir = deep_target(1011, "list")[0]
        make_path(srv.root, cls.list_dir + "/sub/in.txt", b"in sub\n")
        make_path(srv.root, cls.list_dir + "/" + "n" * 200 + ".txt", b"a long name\n")
        # A folder at a 2990-byte path with its default document.
        cls.doc_dir = deep_target(2990, "doc")[0]
        make_path(srv.root, cls.doc_dir + "/index.html", b"<p>deep default</p>")
        if not UNDER_WINE:
            # A folder whose target with its slash fits, while its default document's would not.
            cls.full_dir = deep_dir(PATH_MAX - 5)
            make_path(srv.root, cls.full_dir)
        srv.start()

    def fetch(self, raw_target, eol, method="GET", headers=()):
        if isinstance(raw_target, str):
            raw_target = raw_target.encode("utf-8")
        data = method.encode() + b" " + raw_target + b" HTTP/1.1" + eol
        for h in headers:
            data += h.encode() + eol
        return self.fetch_bytes(data + eol)

    def fetch_bytes(self, data):
        raw, port = exchange(self.srv, data)
        r = parse_response(raw)
        tag = '"127.0.0.1:%d"' % port
        lines = self.srv.wait_for_log(lambda ls: any(tag in l for l in ls))
        record = [l for l in lines if tag in l][-1]
        return r, record

    def test_long_targets(self):
        rows = [
            ("the issue's cut target: slashes, kb1.txt and 3000 X", "/" * 1014 + "kb1.txt" + "X" * 3000, 404),
            ("slashes, then a missing folder", "/" * 1021 + "nothere/x.txt", 404),
            ("slashes, then a file", "/" * 1021 + "kb1.txt", 200),
            ("a missing file at a 3000-byte path", self.files[3000][0][:-4] + ".nope", 404),
        ]
        for length, (target, _) in sorted(self.files.items()):
            rows.append(("a file at a %d-byte path" % length, target, 200))
            rows.append(("a file at a %d-byte path, every byte escaped" % length, all_escaped(target), 200))
        for label, target, status in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_name):
                    r, record = self.fetch(target, eol)
                    self.assertEqual(r.status, status, r.status_line)
                    if status == 200:
                        decoded = urllib.parse.unquote(target)
                        length = len(decoded.lstrip("/")) + 1
                        expected = self.files[length][1] if length in self.files else b"kb1 bytes\n"
                        self.assertEqual(r.body, expected)
                    else:
                        self.assertNotIn(b"kb1 bytes", r.body)
                        self.assertNotIn(b"Index of", r.body)
                        self.assertIn(" 404 Not Found : ", record)

    def test_too_long_gets_414(self):
        long_file = self.files[1220][0]
        rows = [
            ("a decoded path one byte too long", "/" + "a" * PATH_MAX),
            ("a decoded path far too long", "/" + "a" * 9000),
            ("a path below a file, one byte too long", long_file + "/" + "b" * (PATH_MAX - len(long_file))),
            ("escapes that decode one byte too long", "/" + "%41" * PATH_MAX),
            ("a request line one byte too long", "/kb1.txt?" + "q" * (LINE_MAX - len("GET /kb1.txt? HTTP/1.1") + 1)),
            ("a request line far too long", "/" + "q" * 40000),
        ]
        if not UNDER_WINE:
            at_limit = self.files[PATH_MAX][0]
            rows += [
                ("a byte more than a file's path at the limit", at_limit + "X"),
                ("a folder more than a file's path at the limit", at_limit + "/x"),
                ("a query does not count: a byte more than the limit, then a query", at_limit + "X?q=1"),
            ]
        for label, target in rows:
            for method in ("GET", "HEAD"):
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(label, method=method, eol=eol_name):
                        r, record = self.fetch(target, eol, method, ["Host: x"])
                        self.assertEqual(r.status_line, "HTTP/1.1 414 URI Too Long")
                        self.assertEqual(r.header("Content-Type"), None)
                        self.assertEqual(r.header("Connection"), "close")
                        self.assertEqual(r.body, PAGE_414 if method == "GET" else b"")
                        self.assertRegex(record, " 414 URI Too Long : $")

    def test_what_fits_the_reader_is_served(self):
        rows = [
            ("a request line of the reader's full length", "/kb1.txt?" + "q" * (LINE_MAX - len("GET /kb1.txt? HTTP/1.1\r"))),
            ("a long query", "/kb1.txt?" + "q" * 12000),
            ("a long absolute form", "http://" + "h" * 3000 + "/kb1.txt"),
        ]
        for label, target in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_name):
                    r, _ = self.fetch(target, eol)
                    self.assertEqual(r.status, 200, r.status_line)
                    self.assertEqual(r.body, b"kb1 bytes\n")

    def test_listing_links_are_whole(self):
        for eol_name, eol in LINE_ENDINGS:
            with self.subTest(eol=eol_name):
                r, _ = self.fetch(self.list_dir + "/", eol)
                self.assertEqual(r.status, 201, r.status_line)
                links = re.findall(rb'<A href="([^"]*)">([^<]*)</A>', r.body)
                shown = {name.decode(): href.decode() for href, name in links}
                self.assertEqual(shown["sub/"], self.list_dir + "/sub/")
                self.assertEqual(shown["n" * 200 + ".txt"], self.list_dir + "/" + "n" * 200 + ".txt")
                self.assertEqual(shown["../"], self.list_dir.rsplit("/", 1)[0] + "/")
                self.assertIn(("<TITLE>Index of %s/</TITLE>" % self.list_dir).encode(), r.body)
                self.assertTrue(r.body.endswith(("Server Port %d</ADDRESS></BODY></HTML>" % self.srv.port).encode()))
                self.assertIn(SERVER_STRING.encode(), r.body)
                # Every link leads where it says.
                sub, _ = self.fetch(shown["sub/"], eol)
                self.assertEqual(sub.status, 201, sub.status_line)
                self.assertIn(b">in.txt</A>", sub.body)
                f, _ = self.fetch(shown["n" * 200 + ".txt"], eol)
                self.assertEqual(f.status, 200, f.status_line)
                self.assertEqual(f.body, b"a long name\n")
                up, _ = self.fetch(shown["../"], eol)
                self.assertEqual(up.status, 201, up.status_line)
                self.assertIn(b">list/</A>", up.body)

    def test_long_folder_without_slash_is_redirected_whole(self):
        for eol_name, eol in LINE_ENDINGS:
            with self.subTest(eol=eol_name):
                r, _ = self.fetch(self.list_dir, eol)
                self.assertEqual(r.status, 301, r.status_line)
                self.assertEqual(r.header("Location"), self.list_dir + "/")
                self.assertIn(b"<H1>HTTP 301 - Moved Permanently</H1>", r.body)
                # A deep folder's name with bytes that are escaped: every one comes back escaped.
                escaped = self.doc_dir.replace("/", "%2F", 3)
                r, _ = self.fetch(escaped, eol)
                self.assertEqual(r.status, 301, r.status_line)
                self.assertEqual(r.header("Location"), self.doc_dir + "/")

    def test_default_document_of_a_deep_folder(self):
        for eol_name, eol in LINE_ENDINGS:
            with self.subTest(eol=eol_name):
                r, record = self.fetch(self.doc_dir + "/", eol)
                self.assertEqual(r.status, 200, r.status_line)
                self.assertEqual(r.body, b"<p>deep default</p>")

    @unittest.skipIf(UNDER_WINE, "the Unix path under Wine is longer than the target by the prefix's own")
    def test_default_document_that_does_not_fit_gets_414(self):
        for eol_name, eol in LINE_ENDINGS:
            with self.subTest(eol=eol_name):
                self.assertLess(len(self.full_dir) + 1 + len("index.html"), PATH_MAX + 10)
                self.assertGreater(len(self.full_dir) + 1 + len("index.html"), PATH_MAX)
                r, record = self.fetch(self.full_dir + "/", eol)
                self.assertEqual(r.status_line, "HTTP/1.1 414 URI Too Long")
                self.assertEqual(r.body, PAGE_414)
                self.assertRegex(record, " 414 URI Too Long : $")


if __name__ == "__main__":
    unittest.main()
