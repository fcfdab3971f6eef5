"""The server's own log is never served nor listed, whatever name reaches it.

With the defaults, started in the folder it serves, the log quarrydock.log lies inside the root:
every visitor's address and path. It is told by its identity (device and inode; volume serial number
and file index on Windows), not by its name, so a link to it, another case of its name (Windows) and
any other spelling are answered 404 as if it were absent, and no listing shows it.
"""
import os
import re
import subprocess
import unittest

import harness
from harness import LINE_ENDINGS, UNDER_WINE, Server, error_page, parse_access_record

LOG_NAME = "quarrydock.log"
HREF = re.compile(rb'<A href="([^"]*)">')


# Under Wine: tests/windows/file_holder.exe, which tells a file's short name (CTest names it).
HOLDER = os.environ.get("QD_FILE_HOLDER", "")


def short_name(path):
    """The short (8.3) name Windows gives the last segment of a Unix path, through Wine's drive Z:."""
    done = subprocess.run(harness.PREFIX + [HOLDER, "short", "Z:" + path.replace("/", "\\")],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError("no short name for %s: %r" % (path, done.stdout))
    return harness.console_text(done.stdout).strip()


def started_in_its_root(extra_args=()):
    """A server with the default log, started in the folder it serves."""
    srv = Server(extra_args, log=False)
    srv.cwd = srv.root
    srv.log_path = os.path.join(srv.root, LOG_NAME)
    return srv


class OwnLog(unittest.TestCase):
    def record(self, line):
        rec = parse_access_record(line)
        self.assertIsNotNone(rec, "no access record for the request: %r" % line)
        return rec

    def test_the_log_is_not_found_by_any_name(self):
        srv = started_in_its_root()
        try:
            srv.write("a.txt", b"a")
            srv.write("sub/" + LOG_NAME, b"another file of that name")
            srv.start()
            log = os.path.join(srv.root, LOG_NAME)
            self.assertTrue(os.path.exists(log), "the log is in the root")
            os.makedirs(os.path.join(srv.root, "links"))
            os.link(log, os.path.join(srv.root, "links", "hard.txt"))
            os.symlink(os.path.join("..", LOG_NAME), os.path.join(srv.root, "links", "soft.txt"))
            rows = [
                # (label, target, the record's detail)
                ("its own name", "/" + LOG_NAME, " /%s ;" % LOG_NAME),
                ("a hard link to it", "/links/hard.txt", " /links/hard.txt ;"),
                ("a symbolic link to it", "/links/soft.txt", " /links/soft.txt ;"),
                ("an escaped spelling", "/quarrydock%2Elog", " /%s ;" % LOG_NAME),
                ("two slashes", "//" + LOG_NAME, " //%s ;" % LOG_NAME),
            ]
            if UNDER_WINE:
                rows.append(("another case of its name", "/QuarryDock.LOG", " /QuarryDock.LOG ;"))
            if UNDER_WINE and HOLDER:
                shorter = short_name(log)
                self.assertNotEqual(shorter.lower(), LOG_NAME, "the log's name has a short form of its own")
                rows.append(("its short name " + shorter, "/" + shorter, " /%s ;" % shorter))
                srv.write("another-long-name.html", b"long")
                other = short_name(os.path.join(srv.root, "another-long-name.html"))
                with self.subTest("a short name reaches another file", name=other):
                    r = srv.get("/" + other)
                    self.assertEqual((r.status, r.body), (200, b"long"))
            for label, target, info in rows:
                for method in ("GET", "HEAD"):
                    for eol_name, eol in LINE_ENDINGS:
                        with self.subTest(label, method=method, eol=eol_name):
                            r, line = srv.request_logged(method, target, [], eol)
                            self.assertEqual(r.status_line, "HTTP/1.1 404 Not Found")
                            self.assertEqual(r.header_names(), ["Server", "Date", "Connection"])
                            self.assertEqual(r.body, b"" if method == "HEAD" else error_page(404, "Not Found"))
                            rec = self.record(line)
                            self.assertEqual((rec["info"], rec["code"], rec["subject"]), (info, "404", ""))
            with self.subTest("a file of the same name elsewhere is served"):
                r = srv.get("/sub/" + LOG_NAME)
                self.assertEqual((r.status, r.body), (200, b"another file of that name"))
            with self.subTest("the log goes on"):
                self.assertTrue(any("/links/hard.txt ; 404 Not Found" in l for l in srv.access_lines()))
        finally:
            srv.stop()
            srv.close()

    def test_listings_leave_the_log_out(self):
        srv = started_in_its_root()
        try:
            srv.write("a.txt", b"a")
            srv.write("sub/" + LOG_NAME, b"another file of that name")
            srv.start()
            log = os.path.join(srv.root, LOG_NAME)
            os.makedirs(os.path.join(srv.root, "links"))
            os.link(log, os.path.join(srv.root, "links", "hard.txt"))
            os.symlink(os.path.join("..", LOG_NAME), os.path.join(srv.root, "links", "soft.txt"))
            srv.write("links/other.txt", b"o")
            rows = [
                ("the root", "/", ["/links/", "/sub/", "/a.txt"]),
                ("links to the log", "/links/", ["/", "/links/other.txt"]),
                ("a file of its name elsewhere stays", "/sub/", ["/", "/sub/" + LOG_NAME]),
            ]
            for label, target, links in rows:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(label, eol=eol_name):
                        r, _ = srv.request_logged("GET", target, [], eol)
                        self.assertEqual(r.status, 201)
                        self.assertEqual([h.decode() for h in HREF.findall(r.body)], links)
        finally:
            srv.stop()
            srv.close()

    def test_the_log_as_the_default_document_is_absent(self):
        srv = started_in_its_root(["-d", LOG_NAME])
        try:
            srv.write("a.txt", b"a")
            srv.start()
            r, line = srv.request_logged("GET", "/")
            self.assertEqual(r.status, 201, "the root is listed, as a directory without its default document")
            self.assertEqual([h.decode() for h in HREF.findall(r.body)], ["/a.txt"])
            self.assertEqual(self.record(line)["info"], " / ;")
        finally:
            srv.stop()
            srv.close()

    def test_a_log_outside_the_root_leaves_every_file_served(self):
        with Server() as srv:
            srv.write(LOG_NAME, b"a file of the log's name, not the log")
            r = srv.get("/" + LOG_NAME)
            self.assertEqual((r.status, r.body), (200, b"a file of the log's name, not the log"))


if __name__ == "__main__":
    unittest.main()
