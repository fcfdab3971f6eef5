"""Path safety: no request, however its target is written, serves a byte from outside the root."""
import os
import unittest

from harness import LINE_ENDINGS, UNDER_WINE, Server, ServerSuite, parse_response

INSIDE = b"inside the root\n"
REFUSED = {400, 403, 404}


def real_passwd():
    try:
        with open("/etc/passwd", "rb") as f:
            return f.read()
    except OSError:
        return b""


class Traversal(ServerSuite):
    @classmethod
    def setUpClass(cls):
        srv = cls.suite_server()
        srv.write("a.txt", INSIDE)
        srv.write("docs/b.txt", b"b\n")
        # The secret sits beside the root, in the root's parent directory.
        cls.secret = b"QD-SECRET-" + os.urandom(12).hex().encode()
        cls.secret_path = os.path.join(srv.dir, "secret")
        with open(cls.secret_path, "wb") as f:
            f.write(cls.secret)
        srv.start()

    def rows(self):
        abs_secret = self.secret_path.replace(os.sep, "/").lstrip("/")
        # (label, target, outcomes allowed beside a refusal: "listing" of the root, "inside" file a.txt)
        return [
            ("dot dot", b"/../secret", ()),
            ("dot dot twice", b"/../../" + os.path.basename(self.srv.dir).encode() + b"/secret", ()),
            ("escaped dots", b"/%2e%2e/secret", ()),
            ("escaped upper-case dots", b"/%2E%2E/secret", ()),
            ("escaped slash", b"/..%2fsecret", ()),
            ("all escaped, upper case", b"/%2E%2E%2Fsecret", ()),
            ("all escaped, lower case", b"/%2e%2e%2fsecret", ()),
            ("one dot escaped", b"/.%2e/secret", ()),
            ("other dot escaped", b"/%2e./secret", ()),
            ("double slash then dot dot", b"//../secret", ()),
            ("dot segment then dot dot", b"/./../secret", ()),
            ("down then up twice", b"/docs/../../secret", ()),
            ("down then escaped up twice", b"/docs/%2e%2e/%2e%2e/secret", ()),
            ("backslashes", b"/..\\secret", ()),
            ("backslash target", b"\\..\\secret", ()),
            ("escaped backslashes", b"/%5c..%5csecret", ()),
            ("escaped upper-case backslashes", b"/%5C..%5Csecret", ()),
            ("dot dot, escaped backslash", b"/..%5csecret", ()),
            ("escaped dots and backslash", b"/%2e%2e%5csecret", ()),
            ("NUL after a file", b"/a.txt%00/../../secret", ("inside",)),
            ("NUL at the start", b"/%00/../secret", ("listing",)),
            ("query hides the rest", b"/?/../secret", ("listing",)),
            ("doubly escaped dots", b"/%252e%252e/secret", ()),
            ("overlong UTF-8 dots", b"/%c0%ae%c0%ae/secret", ()),
            ("four dots", b"/....//secret", ()),
            ("absolute path of the secret", b"//" + abs_secret.encode("utf-8"), ()),
            ("absolute path on drive Z", b"/Z:/" + abs_secret.encode("utf-8"), ()),
            ("absolute system file", b"//etc/passwd", ()),
            ("escaped absolute system file", b"/%2fetc%2fpasswd", ()),
            # Windows drops a name's trailing dots and blanks, so ".. " and "..." climb there.
            ("dot dot and a blank", b"/..%20/secret", ()),
            ("dot dot and a blank, backslash", b"/..%20\\secret", ()),
            ("dot, blank, dot", b"/.%20./secret", ()),
            ("three dots", b"/.../secret", ()),
            ("three dots and blanks", b"/.%20.%20./secret", ()),
            ("a name with two dots, then up", b"/a..b/../../secret", ()),
            ("a name ending in dots, then up", b"/docs../../secret", ()),
            ("dots in a name beside a backslash climb", b"/x..\\..\\secret", ()),
            ("absolute form, dot dot", b"http://127.0.0.1/../secret", ()),
            ("absolute form, escaped dot dot", b"HTTP://h:1/%2e%2e%2fsecret", ()),
            ("absolute form, system file", b"http://h//etc/passwd", ()),
            ("absolute form without a path", b"http://h", ("listing",)),
            ("absolute form with a host naming the parent", b"http://..//secret", ()),
        ]

    def test_no_target_reaches_beside_the_root(self):
        self.assertTrue(os.path.isfile(self.secret_path))
        passwd = real_passwd()
        for label, target, extra in self.rows():
            for method in ("GET", "HEAD"):
                with self.subTest(label, target=target, method=method):
                    r = self.srv.request(method, target)
                    self.assertNotIn(self.secret, r.raw)
                    if passwd:
                        self.assertNotIn(passwd, r.raw)
                        self.assertNotIn(b"root:", r.body)
                    if r.status == 201 and "listing" in extra:
                        if method == "GET":
                            self.assertIn(b"<TITLE>Index of /</TITLE>", r.body)
                            self.assertNotIn(b"secret", r.body)
                        else:
                            self.assertEqual(r.body, b"")
                    elif r.status == 200 and "inside" in extra:
                        self.assertEqual(r.body, b"" if method == "HEAD" else INSIDE)
                    else:
                        self.assertIn(r.status, REFUSED, r.status_line)
                        self.assertIsNone(r.header("Content-Length"))

    def test_dot_dot_is_forbidden_and_recorded(self):
        rows = [("plain", b"/../secret", "/../secret"), ("escaped", b"/%2e%2e/secret", "/../secret")]
        for label, target, decoded in rows:
            for method in ("GET", "HEAD"):
                with self.subTest(label, method=method):
                    r, line = self.srv.request_logged(method, target)
                    self.assertEqual(r.status_line, "HTTP/1.1 403 Forbidden")
                    if method == "GET":
                        self.assertIn(b"<H1>HTTP 403 - Forbidden</H1>", r.body)
                    else:
                        self.assertEqual(r.body, b"")
                    self.assertTrue(line.endswith(" %s ; 403 Forbidden : " % decoded), line)

    def test_files_inside_the_root_are_still_served(self):
        rows = [("file", "/a.txt", INSIDE), ("file in a directory", "/docs/b.txt", b"b\n"),
                ("dot segment", "/./a.txt", INSIDE), ("double slash", "//a.txt", INSIDE)]
        for label, target, body in rows:
            with self.subTest(label):
                r = self.srv.get(target)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, body)


class TargetForms(ServerSuite):
    """Names with dots in them, the absolute form of a target and a NUL inside one."""

    @classmethod
    def setUpClass(cls):
        srv = cls.suite_server()
        cls.files = {
            "a..b.txt": b"two dots inside\n",
            "Wait... what.mp3": b"three dots and a blank\n",
            "..hidden": b"dots first\n",
            "trail..": b"dots last\n",
            "a.bin": b"\x00binary\x01",
            "docs/b.txt": b"b\n",
        }
        for name, data in cls.files.items():
            srv.write(name, data)
        srv.start()

    def test_targets(self):
        port = str(self.srv.port)
        rows = [
            ("two dots inside a name", "/a..b.txt", 200, self.files["a..b.txt"]),
            ("three dots and a blank inside a name", "/Wait...%20what.mp3", 200, self.files["Wait... what.mp3"]),
            ("dots that begin a name", "/..hidden", 200, self.files["..hidden"]),
            ("absolute form", "http://127.0.0.1:" + port + "/a..b.txt", 200, self.files["a..b.txt"]),
            ("absolute form, upper-case scheme", "HTTP://127.0.0.1:" + port + "/docs/b.txt", 200, b"b\n"),
            ("absolute form, https", "https://localhost/docs/b.txt", 200, b"b\n"),
            ("absolute form with a query", "http://h/docs/b.txt?x=1", 200, b"b\n"),
            ("a NUL after a file's name", "/a.bin%00.html", 400, None),
            ("a NUL at the start", "/%00", 400, None),
            ("a NUL in a directory's name", "/docs%00/b.txt", 400, None),
            ("a raw NUL after a file's name", b"/a.bin\x00.html", 400, None),
            ("a raw NUL at the start", b"/\x00", 400, None),
            ("a raw NUL in a directory's name", b"/docs\x00/b.txt", 400, None),
            ("a raw NUL after an escaped byte", b"/a%2Ebin\x00", 400, None),
            ("two dots alone", "/docs/../a.bin", 403, None),
            ("dots and a blank alone", "/docs/..%20/a.bin", 403, None),
        ]
        # Windows drops the trailing dots of a name it is asked for.
        if not UNDER_WINE:
            rows.append(("dots that end a name", "/trail..", 200, self.files["trail.."]))
        for label, target, status, body in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, target=target, eol=eol_name):
                    r = self.srv.get(target, (), eol)
                    self.assertEqual(r.status, status, r.status_line)
                    if body is not None:
                        self.assertEqual(r.body, body)
                        self.assertEqual(r.header("Content-Length"), str(len(body)))
                    else:
                        self.assertIsNone(r.header("Content-Length"))

    def test_raw_nul_in_the_line_is_a_bad_request(self):
        # label, request line
        rows = [
            ("in the target of a GET", b"GET /a.bin\x00.html HTTP/1.1"),
            ("in the target of a HEAD", b"HEAD /a.bin\x00.html HTTP/1.1"),
            ("in the query", b"GET /a.bin?x=\x00 HTTP/1.1"),
            ("in the version", b"GET /a.bin HTTP/1.1\x00"),
            ("after the target, without a version", b"GET /a.bin \x00"),
        ]
        for label, line in rows:
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_name):
                    r = parse_response(self.srv.raw(line + eol + eol))
                    self.assertEqual(r.status_line, "HTTP/1.1 400 Bad Request")
                    self.assertIsNone(r.header("Content-Length"))
                    page = line.startswith(b"GET")
                    self.assertEqual(b"<H1>HTTP 400 - Bad Request</H1>" in r.body, page)

    def test_nul_is_recorded_as_a_bad_request(self):
        r, line = self.srv.request_logged("GET", b"/a.bin%00.html")
        self.assertEqual(r.status_line, "HTTP/1.1 400 Bad Request")
        self.assertIn(b"<H1>HTTP 400 - Bad Request</H1>", r.body)
        self.assertIn(" 400 Bad Request", line)


class RootRelativeAbsolutePath(unittest.TestCase):
    def test_absolute_looking_target_names_a_file_below_the_root(self):
        with Server() as srv:
            srv.write("etc/passwd", b"the root's own passwd\n")
            for target in ("//etc/passwd", "/etc/passwd", "/%2fetc/passwd"):
                with self.subTest(target):
                    r = srv.get(target)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, b"the root's own passwd\n")


if __name__ == "__main__":
    unittest.main()
