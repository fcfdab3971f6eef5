"""The directory listing: its 201 head, the page byte for byte, links, escaping, and 404."""
import collections
import os
import re
import unittest

from harness import SERVER_STRING, LINE_ENDINGS, UNDER_WINE, Server, ServerSuite, parse_access_record

PROLOGUE = ('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 3.2//EN">\n<HTML><HEAD><META http-equiv="Content-Type" '
            'content="text/html; charset=UTF-8"><TITLE>Index of %s</TITLE></HEAD><BODY><H1>Index of %s</H1>'
            '<PRE><HR>\n')
EPILOGUE_NAMED = "</PRE><HR><ADDRESS>%s Server Port %d</ADDRESS></BODY></HTML>"
EPILOGUE_PLAIN = "</PRE><HR></BODY></HTML>"
PAGE_404 = ("<HTML><HEAD><TITLE>HTTP 404 - Not Found</TITLE></HEAD><BODY><H1>HTTP 404 - Not Found</H1>"
            "<H3>%s</H3></BODY></HTML>" % SERVER_STRING).encode()
PAGE_404_PLAIN = (b"<HTML><HEAD><TITLE>HTTP 404 - Not Found</TITLE></HEAD><BODY><H1>HTTP 404 - Not Found</H1>"
                  b"<H3></H3></BODY></HTML>")
HREF = re.compile(rb'^<A href="([^"]*)">')


def entry(link, text):
    return ('<A href="%s">%s</A>\n' % (link, text)).encode("utf-8")


def entries(*pairs):
    return collections.Counter(entry(link, text) for link, text in pairs)


class ListingCase(ServerSuite):
    def record(self, line):
        rec = parse_access_record(line)
        self.assertIsNotNone(rec, "no access record for the request: %r" % line)
        return rec

    def listing_entries(self, r, shown, epilogue):
        """Checks the 201 answer and the page around the entries; returns the entry lines as a multiset."""
        self.assertEqual(r.status_line, "HTTP/1.1 201 Created")
        self.assertEqual(r.header("Content-Type"), "text/html")
        self.assertIsNone(r.header("Content-Length"))
        prologue = (PROLOGUE % (shown, shown)).encode("utf-8")
        epilogue = epilogue.encode("utf-8")
        self.assertTrue(r.body.startswith(prologue), "page does not start with the prologue: %r" % r.body[:400])
        self.assertTrue(r.body.endswith(epilogue), "page does not end with the epilogue: %r" % r.body[-200:])
        middle = r.body[len(prologue):len(r.body) - len(epilogue)]
        self.assertGreaterEqual(len(r.body), len(prologue) + len(epilogue))
        if not middle:
            return collections.Counter()
        self.assertTrue(middle.endswith(b"\n"), "entry lines do not end in a line break: %r" % middle[-100:])
        lines = [l + b"\n" for l in middle[:-1].split(b"\n")]
        ups = [i for i, l in enumerate(lines) if l.endswith(b'">../</A>\n')]
        # The way up comes first, once, in every directory but the root; the root has none.
        self.assertEqual(ups, [] if shown == "/" else [0], "lines of ../ in %r" % lines[:5])
        return collections.Counter(lines)


class RootListing(ListingCase):
    def test_root_with_a_file_and_a_directory(self):
        with Server() as srv:
            srv.write("a.txt", b"a")
            srv.mkdir("img")
            expected = entries(("/a.txt", "a.txt"), ("/img/", "img/"))
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(eol=eol_name):
                    r, line = srv.request_logged("GET", "/", ["Host: 127.0.0.1"], eol)
                    self.assertEqual(r.header_names(), ["Content-Type", "Server", "Date", "Connection"])
                    self.assertEqual(r.header("Server"), SERVER_STRING)
                    got = self.listing_entries(r, "/", EPILOGUE_NAMED % (SERVER_STRING, srv.port))
                    self.assertEqual(got, expected)
                    rec = self.record(line)
                    self.assertEqual(rec["info"], " / ;")
                    self.assertTrue(line.endswith(" 201 Created : text/html"), line)

    def test_without_the_server_name(self):
        with Server(["-nn"]) as srv:
            srv.write("a.txt", b"a")
            srv.mkdir("img")
            r = srv.get("/")
            self.assertEqual(r.header_names(), ["Content-Type", "Date", "Connection"])
            got = self.listing_entries(r, "/", EPILOGUE_PLAIN)
            self.assertEqual(got, entries(("/a.txt", "a.txt"), ("/img/", "img/")))

    @unittest.skipIf(UNDER_WINE, "not under Wine: symbolic links are made on the Linux side")
    def test_links_are_listed_as_what_they_lead_to(self):
        with Server() as srv:
            srv.mkdir("real")
            srv.write("f.txt", b"f")
            os.symlink("real", os.path.join(srv.root, "to-dir"))
            os.symlink("f.txt", os.path.join(srv.root, "to-file"))
            os.symlink("missing", os.path.join(srv.root, "dangling"))
            expected = entries(("/real/", "real/"), ("/f.txt", "f.txt"), ("/to-dir/", "to-dir/"),
                               ("/to-file", "to-file"), ("/dangling", "dangling"))
            r = srv.get("/")
            self.assertEqual(self.listing_entries(r, "/", EPILOGUE_NAMED % (SERVER_STRING, srv.port)), expected)

    def test_empty_root(self):
        with Server() as srv:
            r = srv.get("/")
            self.assertEqual(self.listing_entries(r, "/", EPILOGUE_NAMED % (SERVER_STRING, srv.port)),
                             collections.Counter())

    def test_hidden_names_are_listed(self):
        with Server() as srv:
            srv.write(".hidden", b"h")
            srv.write("docs/.hidden", b"h")
            srv.mkdir(".config")
            epilogue = EPILOGUE_NAMED % (SERVER_STRING, srv.port)
            with self.subTest("root"):
                got = self.listing_entries(srv.get("/"), "/", epilogue)
                self.assertEqual(got, entries(("/.hidden", ".hidden"), ("/.config/", ".config/"),
                                              ("/docs/", "docs/")))
            with self.subTest("subdirectory"):
                got = self.listing_entries(srv.get("/docs/"), "/docs/", epilogue)
                self.assertEqual(got, entries(("/", "../"), ("/docs/.hidden", ".hidden")))


class Listing(ListingCase):
    # (label, name, link, shown text, is a directory, can exist under Wine)
    NAMES = [
        ("markup", "<script>x", "/names/%3Cscript%3Ex", "&lt;script&gt;x", False, False),
        ("blank", "a b.txt", "/names/a%20b.txt", "a b.txt", False, True),
        ("hash", "x#y", "/names/x%23y", "x#y", False, True),
        ("question mark", "q?x", "/names/q%3Fx", "q?x", False, False),
        ("percent escape lookalike", "%41", "/names/%2541", "%41", False, True),
        ("ampersand", "a&b", "/names/a%26b", "a&amp;b", False, True),
        ("double quote", 'd"q', "/names/d%22q", "d&quot;q", False, False),
        ("greater than", "g>t", "/names/g%3Et", "g&gt;t", False, False),
        ("plus, semicolon, apostrophe", "p+s;'", "/names/p%2Bs%3B%27", "p+s;'", False, True),
        ("unreserved bytes", "Az09-._~", "/names/Az09-._~", "Az09-._~", False, True),
        ("non-ASCII", "caf\u00e9", "/names/caf%C3%A9", "caf\u00e9", False, True),
        ("directory with a blank", "my dir", "/names/my%20dir/", "my dir/", True, True),
    ]
    MANY = 1000

    @classmethod
    def setUpClass(cls):
        srv = cls.suite_server()
        srv.write("docs/b.txt", b"b")
        srv.write("docs/.hidden2", b"h")
        srv.write("docs/sub/c.txt", b"c")
        srv.write("idx/index.html", b"<p>index</p>")
        srv.write("a&b/x.txt", b"x")
        srv.mkdir("a&b/in")
        if not UNDER_WINE:
            srv.write("<d>/y.txt", b"y")
        for _, name, _, _, is_dir, wine_ok in cls.NAMES:
            if wine_ok or not UNDER_WINE:
                if is_dir:
                    srv.mkdir(os.path.join("names", name))
                else:
                    srv.write(os.path.join("names", name), b"content of " + name.encode("utf-8"))
        for i in range(cls.MANY):
            srv.write("many/f%04d.txt" % i, b"")
        srv.start()
        cls.epilogue = EPILOGUE_NAMED % (SERVER_STRING, srv.port)

    def test_parent_links(self):
        rows = [
            ("one level down", "/docs/", "/docs/",
             entries(("/", "../"), ("/docs/b.txt", "b.txt"), ("/docs/.hidden2", ".hidden2"),
                     ("/docs/sub/", "sub/"))),
            ("two levels down", "/docs/sub/", "/docs/sub/",
             entries(("/docs/", "../"), ("/docs/sub/c.txt", "c.txt"))),
        ]
        for label, target, shown, expected in rows:
            with self.subTest(label):
                r, line = self.srv.request_logged("GET", target)
                self.assertEqual(self.listing_entries(r, shown, self.epilogue), expected)
                rec = self.record(line)
                self.assertEqual((rec["info"], rec["code"], rec["reason"], rec["subject"]),
                                 (" %s ;" % target, "201", "Created", "text/html"))

    def test_head_sends_only_the_head(self):
        r, line = self.srv.request_logged("HEAD", "/docs/")
        self.assertEqual(r.status_line, "HTTP/1.1 201 Created")
        self.assertEqual(r.header_names(), ["Content-Type", "Server", "Date", "Connection"])
        self.assertEqual(r.header("Content-Type"), "text/html")
        self.assertEqual(r.body, b"")
        self.assertTrue(line.endswith(" 201 Created : text/html"), line)

    def test_missing_directory_is_not_found(self):
        for method in ("GET", "HEAD"):
            with self.subTest(method=method):
                r, line = self.srv.request_logged(method, "/nothing/")
                self.assertEqual(r.status_line, "HTTP/1.1 404 Not Found")
                self.assertEqual(r.header_names(), ["Server", "Date", "Connection"])
                self.assertEqual(r.body, b"" if method == "HEAD" else PAGE_404)
                self.assertTrue(line.endswith(" ; 404 Not Found : "), line)

    def test_names_are_escaped_in_text_and_encoded_in_links(self):
        r = self.srv.get("/names/")
        got = self.listing_entries(r, "/names/", self.epilogue)
        present = [row for row in self.NAMES if row[5] or not UNDER_WINE]
        expected = entries(("/", "../"), *[(link, text) for _, _, link, text, _, _ in present])
        self.assertEqual(got, expected)
        for label, name, link, text, is_dir, wine_ok in self.NAMES:
            with self.subTest(label, name=name):
                if UNDER_WINE and not wine_ok:
                    self.skipTest("Windows forbids the name %r" % name)
                self.assertEqual(got[entry(link, text)], 1)
                # the link leads back to the entry it names
                target = self.srv.get(link)
                if is_dir:
                    self.assertEqual(target.status, 201)
                else:
                    self.assertEqual(target.status, 200)
                    self.assertEqual(target.body, b"content of " + name.encode("utf-8"))

    def test_shown_directory_path_is_escaped(self):
        rows = [
            ("ampersand", "/a%26b/", "/a&amp;b/", True,
             entries(("/", "../"), ("/a%26b/x.txt", "x.txt"), ("/a%26b/in/", "in/"))),
            ("parent link of an escaped name", "/a%26b/in/", "/a&amp;b/in/", True,
             entries(("/a%26b/", "../"))),
            ("markup", "/%3Cd%3E/", "/&lt;d&gt;/", False,
             entries(("/", "../"), ("/%3Cd%3E/y.txt", "y.txt"))),
        ]
        for label, target, shown, wine_ok, expected in rows:
            with self.subTest(label):
                if UNDER_WINE and not wine_ok:
                    self.skipTest("Windows forbids < and > in names")
                r = self.srv.get(target)
                self.assertEqual(self.listing_entries(r, shown, self.epilogue), expected)

    def test_links_never_start_with_two_slashes(self):
        rows = [
            ("two slashes", "//docs/", {"/", "/docs/b.txt", "/docs/.hidden2", "/docs/sub/"}),
            ("three slashes, one level down", "///docs/sub/", {"/docs/", "/docs/sub/c.txt"}),
        ]
        for label, target, links in rows:
            with self.subTest(label):
                r = self.srv.get(target)
                self.assertEqual(r.status, 201)
                prologue_end = r.body.index(b"<PRE><HR>\n") + len(b"<PRE><HR>\n")
                epilogue_start = r.body.rindex(b"</PRE>")
                lines = r.body[prologue_end:epilogue_start].splitlines()
                hrefs = []
                for l in lines:
                    m = HREF.match(l)
                    self.assertIsNotNone(m, l)
                    hrefs.append(m.group(1).decode("utf-8"))
                for h in hrefs:
                    self.assertTrue(h.startswith("/") and not h.startswith("//"), h)
                self.assertEqual(sorted(hrefs), sorted(links))

    def test_every_entry_of_a_large_directory_once(self):
        r = self.srv.get("/many/")
        got = self.listing_entries(r, "/many/", self.epilogue)
        expected = entries(("/", "../"), *[("/many/f%04d.txt" % i, "f%04d.txt" % i) for i in range(self.MANY)])
        self.assertEqual(sum(got.values()), self.MANY + 1)
        self.assertEqual(got, expected)

    def test_directory_with_default_document_is_not_listed(self):
        r = self.srv.get("/idx/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"<p>index</p>")


class ListingOrder(ListingCase):
    """Entries come sorted, the same on every system: the way up, the directories, then the files, each
    group by name with ASCII letters compared without case, then by bytes."""

    # (label, name, is a directory, made under Wine too); listed in this order. A name that differs
    # from another only in case cannot be made beside it in a Windows file system.
    ROWS = [
        ("an underscore before every letter, which compare as lower case", "_d", True, True),
        ("a directory named with a capital", "Docs", True, True),
        ("a directory after it without case", "img", True, True),
        ("a capital after the lower case before it", "Zoo", True, True),
        ("a file starting with a dot", ".hidden", False, True),
        ("digits by their bytes: 10 before 9", "10.txt", False, True),
        ("then 9", "9.txt", False, True),
        ("a blank before a dot", "a b.txt", False, True),
        ("a capital file name", "A.txt", False, True),
        ("the same name in lower case after its capital form", "a.txt", False, False),
        ("a lower-case name after an upper-case one", "b.txt", False, True),
        ("README in capitals before its lower-case twin", "README", False, False),
        ("readme", "readme", False, False),
        ("UTF-8 after every ASCII letter", "\u00e9t\u00e9.txt", False, True),
    ]

    def test_entries_are_sorted(self):
        with Server() as srv:
            rows = [r for r in self.ROWS if r[3] or not UNDER_WINE]
            # Made in an order of their own, so that no file system's order can pass for the sorted one.
            for _, name, is_dir, _ in reversed(rows[::2] + rows[1::2]):
                if is_dir:
                    srv.mkdir(os.path.join("order", name))
                else:
                    srv.write(os.path.join("order", name), b"x")
            expected = [entry("/", "../")]
            for _, name, is_dir, _ in rows:
                link = "/order/" + name.replace(" ", "%20").replace("\u00e9", "%C3%A9") + ("/" if is_dir else "")
                expected.append(entry(link, name + ("/" if is_dir else "")))
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(eol=eol_name):
                    r, _ = srv.request_logged("GET", "/order/", [], eol)
                    lines = self.listing_lines(r, "/order/", EPILOGUE_NAMED % (SERVER_STRING, srv.port))
                    self.assertEqual(lines, expected)

    def test_root_is_sorted_without_a_way_up(self):
        with Server() as srv:
            for name in ("b", "C", "a"):
                srv.write(name, b"x")
            for name in ("y", "X"):
                srv.mkdir(name)
            r = srv.get("/")
            lines = self.listing_lines(r, "/", EPILOGUE_NAMED % (SERVER_STRING, srv.port))
            self.assertEqual(lines, [entry("/X/", "X/"), entry("/y/", "y/"), entry("/a", "a"), entry("/b", "b"),
                                     entry("/C", "C")])

    @unittest.skipIf(UNDER_WINE, "not under Wine: symbolic links are made on the Linux side")
    def test_links_sort_as_what_they_lead_to(self):
        with Server() as srv:
            srv.mkdir("real")
            srv.write("f.txt", b"f")
            os.symlink("real", os.path.join(srv.root, "a-link-to-a-directory"))
            os.symlink("f.txt", os.path.join(srv.root, "0-link-to-a-file"))
            r = srv.get("/")
            lines = self.listing_lines(r, "/", EPILOGUE_NAMED % (SERVER_STRING, srv.port))
            self.assertEqual(lines, [entry("/a-link-to-a-directory/", "a-link-to-a-directory/"),
                                     entry("/real/", "real/"), entry("/0-link-to-a-file", "0-link-to-a-file"),
                                     entry("/f.txt", "f.txt")])

    def listing_lines(self, r, shown, epilogue):
        """The entry lines of a listing in their order, once the page around them is checked."""
        self.listing_entries(r, shown, epilogue)
        prologue = (PROLOGUE % (shown, shown)).encode("utf-8")
        middle = r.body[len(prologue):len(r.body) - len(epilogue.encode("utf-8"))]
        return [l + b"\n" for l in middle.split(b"\n")[:-1]]


class NoDirectoryListing(ListingCase):
    def test_listing_switched_off_gives_not_found(self):
        for args, page in ((["-nd"], PAGE_404), (["-nd", "-nn"], PAGE_404_PLAIN)):
            with Server(args) as srv:
                srv.write("docs/b.txt", b"b")
                srv.write("idx/index.html", b"<p>index</p>")
                rows = [("root", "/"), ("subdirectory", "/docs/")]
                for label, target in rows:
                    for method in ("GET", "HEAD"):
                        with self.subTest(label, args=args, method=method):
                            r, line = srv.request_logged(method, target)
                            self.assertEqual(r.status_line, "HTTP/1.1 404 Not Found")
                            self.assertEqual(r.header("Content-Type"), None)
                            self.assertEqual(r.body, b"" if method == "HEAD" else page)
                            rec = self.record(line)
                            self.assertEqual((rec["info"], rec["code"], rec["subject"]),
                                             (" %s ;" % target, "404", ""))
                            self.assertTrue(line.endswith("404 Not Found : "), line)
                with self.subTest("default document still served", args=args):
                    r = srv.get("/idx/")
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, b"<p>index</p>")
                with self.subTest("files still served", args=args):
                    self.assertEqual(srv.get("/docs/b.txt").body, b"b")


if __name__ == "__main__":
    unittest.main()
