"""Device names: under Windows a target that names a device (CON, AUX, COM1, ...) in any segment, or
that holds a colon, is not found, at once and without an open, and the server goes on serving; on
Linux the same names are ordinary files and are served."""
import unittest

import harness
from harness import LINE_ENDINGS, UNDER_WINE, ServerSuite, parse_access_record

INDEX = b"<html>the index</html>\n"

# (label, target as sent, the file of that name below the root, its decoded target in the record).
# Every file exists, so that a 404 under Windows cannot come from a missing file.
DEVICE_ROWS = [
    ("COM1 with an extension", b"/com1.txt", "com1.txt", "/com1.txt"),
    ("AUX with an extension", b"/aux.txt", "aux.txt", "/aux.txt"),
    ("AUX in a directory", b"/sub/aux.html", "sub/aux.html", "/sub/aux.html"),
    ("COM1 and a colon", b"/COM1:", "COM1:", "/COM1:"),
    ("AUX and a colon", b"/AUX:", "AUX:", "/AUX:"),
    ("NUL with an extension", b"/nul.txt", "nul.txt", "/nul.txt"),
    ("a colon inside a name", b"/a:b.txt", "a:b.txt", "/a:b.txt"),
    ("COM and a superscript one", b"/COM%C2%B9.txt", "COM\u00b9.txt", "/COM\u00b9.txt"),
    ("LPT and a superscript three", b"/lpt%C2%B3", "lpt\u00b3", "/lpt\u00b3"),
    ("CON in upper case, no extension", b"/CON", "CON", "/CON"),
    ("PRN with a blank before its extension", b"/prn%20.txt", "prn .txt", "/prn .txt"),
    ("LPT9 with a trailing dot", b"/LPT9.", "LPT9.", "/LPT9."),
    ("CONIN$", b"/conin$", "conin$", "/conin$"),
    ("CONOUT$ in mixed case", b"/ConOut$.log", "ConOut$.log", "/ConOut$.log"),
    ("CLOCK$ with an extension", b"/CLOCK$.html", "CLOCK$.html", "/CLOCK$.html"),
    ("NUL as a directory", b"/nul/x.txt", "nul/x.txt", "/nul/x.txt"),
    ("a backslash before AUX", b"/sub\\aux.html", "sub\\aux.html", None),
    ("an escaped colon", b"/x%3Ay.txt", "x:y.txt", "/x:y.txt"),
    ("a drive letter", b"/C:/w/win.ini", "C:/w/win.ini", "/C:/w/win.ini"),
    ("an alternate data stream", b"/index.html::$DATA", "index.html::$DATA", "/index.html::$DATA"),
]

# Names near the device names that are ordinary on every system.
ORDINARY_ROWS = [
    ("console.txt", b"/console.txt", "console.txt"),
    ("com10.txt", b"/com10.txt", "com10.txt"),
    ("com0.txt", b"/com0.txt", "com0.txt"),
    ("lpt.txt", b"/lpt.txt", "lpt.txt"),
    ("auxiliary.html", b"/auxiliary.html", "auxiliary.html"),
    ("null.txt", b"/null.txt", "null.txt"),
    ("a file beside aux.html", b"/sub/ok.html", "sub/ok.html"),
    ("aux as an extension", b"/file.aux", "file.aux"),
]

PAGE_404 = (b"<HTML><HEAD><TITLE>HTTP 404 - Not Found</TITLE></HEAD><BODY><H1>HTTP 404 - Not Found</H1>"
            b"<H3>" + harness.SERVER_STRING.encode() + b"</H3></BODY></HTML>")


def content(name):
    return ("the file named %s\n" % name).encode("utf-8")


class DeviceNames(ServerSuite):
    @classmethod
    def setUpClass(cls):
        srv = cls.suite_server()
        srv.write("index.html", INDEX)
        for _, _, name, _ in DEVICE_ROWS:
            srv.write(name, content(name))
        for _, _, name in ORDINARY_ROWS:
            srv.write(name, content(name))
        srv.start()

    def assert_index_served(self):
        r = self.srv.get("/index.html")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, INDEX)

    @unittest.skipUnless(UNDER_WINE, "device names are Windows names")
    def test_device_names_and_colons_are_not_found_under_windows(self):
        for label, target, _, decoded in DEVICE_ROWS:
            for method in ("GET", "HEAD"):
                for eol_label, eol in LINE_ENDINGS:
                    with self.subTest(label, method=method, eol=eol_label):
                        r, line = self.srv.request_logged(method, target, eol=eol)
                        self.assertEqual(r.status_line, "HTTP/1.1 404 Not Found")
                        self.assertEqual(r.header_names(), ["Server", "Date", "Connection"])
                        self.assertEqual(r.body, b"" if method == "HEAD" else PAGE_404)
                        rec = parse_access_record(line)
                        self.assertIsNotNone(rec, line)
                        self.assertEqual((rec["code"], rec["reason"], rec["subject"]), ("404", "Not Found", ""))
                        self.assertTrue(rec["info"].endswith(" ;"), line)
                        if decoded is not None:
                            self.assertEqual(rec["info"], " %s ;" % decoded)
        self.assert_index_served()

    @unittest.skipUnless(UNDER_WINE, "device names are Windows names")
    def test_many_device_requests_leave_the_server_serving(self):
        # Each of these once left a thread blocked on a serial device or the console for good.
        targets = [b"/com1.txt", b"/COM1:", b"/aux.txt", b"/sub/aux.html", b"/AUX:", b"/conin$"]
        for i in range(60):
            target = targets[i % len(targets)]
            with self.subTest(target=target, round=i):
                r = self.srv.get(target)
                self.assertEqual(r.status, 404)
        self.assert_index_served()
        r = self.srv.get("/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, INDEX)

    @unittest.skipIf(UNDER_WINE, "these names are devices under Windows")
    def test_device_names_are_ordinary_files_on_linux(self):
        for label, target, name, _ in DEVICE_ROWS:
            for method in ("GET", "HEAD"):
                with self.subTest(label, method=method):
                    r = self.srv.request(method, target)
                    self.assertEqual(r.status, 200, r.status_line)
                    self.assertEqual(r.header("Content-Length"), str(len(content(name))))
                    self.assertEqual(r.body, b"" if method == "HEAD" else content(name))

    def test_names_near_device_names_are_served(self):
        for label, target, name in ORDINARY_ROWS:
            for method in ("GET", "HEAD"):
                with self.subTest(label, method=method):
                    r = self.srv.request(method, target)
                    self.assertEqual(r.status, 200, r.status_line)
                    self.assertEqual(r.body, b"" if method == "HEAD" else content(name))


class TrailingDotsAndBlanks(ServerSuite):
    """Windows strips a trailing dot or blank from a name, so a segment that ends in one names nothing
    there (404, never the file of the stripped name); on Linux such names are ordinary names."""

    # (label, target as sent, its decoded form in the record, on Linux: status and body of the file of
    # that very name, or the listing's status)
    ROWS = [
        ("a file name and a dot", b"/page.html.", "/page.html.", 200, b"page dot"),
        ("a file name and an escaped blank", b"/page.html%20", "/page.html ", 200, b"page blank"),
        ("a file name and two dots", b"/page.html..", "/page.html..", 200, b"page two dots"),
        ("a directory and a dot", b"/dir.", "/dir.", 301, None),
        ("a directory and a dot, with its slash", b"/dir./", "/dir./", 201, None),
        ("a file in a directory that ends in a dot", b"/dir./x.txt", "/dir./x.txt", 200, b"x in dir dot"),
        ("a file in a directory that ends in a blank", b"/dir%20/x.txt", "/dir /x.txt", 200, b"x in dir blank"),
    ]

    @classmethod
    def setUpClass(cls):
        srv = cls.suite_server()
        # The names without their dot or blank exist, so that a stripped name would be found.
        srv.write("page.html", b"page")
        srv.write("dir/x.txt", b"x in dir")
        if not UNDER_WINE:
            srv.write("page.html.", b"page dot")
            srv.write("page.html ", b"page blank")
            srv.write("page.html..", b"page two dots")
            srv.write("dir./x.txt", b"x in dir dot")
            srv.write("dir /x.txt", b"x in dir blank")
        srv.start()

    @unittest.skipUnless(UNDER_WINE, "Windows strips the dots and blanks; Linux keeps them")
    def test_a_trailing_dot_or_blank_names_nothing_under_windows(self):
        for label, target, decoded, _, _ in self.ROWS:
            for method in ("GET", "HEAD"):
                for eol_label, eol in LINE_ENDINGS:
                    with self.subTest(label, method=method, eol=eol_label):
                        r, line = self.srv.request_logged(method, target, eol=eol)
                        self.assertEqual(r.status_line, "HTTP/1.1 404 Not Found")
                        self.assertEqual(r.header_names(), ["Server", "Date", "Connection"])
                        self.assertEqual(r.body, b"" if method == "HEAD" else PAGE_404)
                        rec = parse_access_record(line)
                        self.assertIsNotNone(rec, line)
                        self.assertEqual((rec["info"], rec["code"], rec["subject"]), (" %s ;" % decoded, "404", ""))
        self.assertEqual(self.srv.get("/page.html").body, b"page", "the name without the dot is served")
        self.assertEqual(self.srv.get("/dir/x.txt").body, b"x in dir")

    @unittest.skipIf(UNDER_WINE, "Windows strips the dots and blanks")
    def test_a_trailing_dot_or_blank_is_part_of_the_name_on_linux(self):
        for label, target, decoded, status, body in self.ROWS:
            for eol_label, eol in LINE_ENDINGS:
                with self.subTest(label, eol=eol_label):
                    r, line = self.srv.request_logged("GET", target, eol=eol)
                    self.assertEqual(r.status, status, r.status_line)
                    if body is not None:
                        self.assertEqual(r.body, body)
                    if status == 301:
                        self.assertEqual(r.header("Location"), "/dir./")


if __name__ == "__main__":
    unittest.main()
