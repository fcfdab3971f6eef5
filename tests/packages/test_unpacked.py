"""The program as its package unpacks it: started from the unpacked tree, it serves a file and a
directory listing on a loopback port, names its version, and stops cleanly.

Run through the black-box runner with this folder on PYTHONPATH (scripts/packages.sh does so for the
Debian package's program and, under Wine, for the zip's console program):

    PYTHONPATH=tests/packages python3 tests/blackbox/run.py --program ROOT/usr/bin/quarrydock test_unpacked
"""
import unittest

import harness
from harness import Server, console_text, run_program


class Unpacked(unittest.TestCase):
    def test_serves_a_file_and_a_listing_and_stops_cleanly(self):
        with Server() as srv:
            srv.write("hello.txt", b"hello from the package\n")
            srv.write("pub/one.txt", b"1\n")
            srv.write("pub/two.html", b"<p>2</p>\n")
            r = srv.get("/hello.txt")
            self.assertEqual((r.status, r.body), (200, b"hello from the package\n"))
            self.assertEqual(r.header("Server"), harness.SERVER_STRING)
            r = srv.get("/pub/")
            self.assertEqual(r.status_line, "HTTP/1.1 201 Created", "a listing")
            self.assertIn(b'<A href="/pub/one.txt">one.txt</A>\n', r.body)
            self.assertIn(b'<A href="/pub/two.html">two.html</A>\n', r.body)
            self.assertEqual(srv.stop(), 0)
            lines = srv.log_lines()
            self.assertEqual(lines[0], "--- %s starting ---" % harness.SERVER_STRING)
            self.assertEqual(lines[-1], "--- %s terminated cleanly ---" % harness.SERVER_STRING)
            codes = [harness.parse_access_record(l)["code"] for l in srv.access_lines()]
            self.assertEqual(codes, ["200", "201"], lines)

    def test_usage_text_names_the_version(self):
        status, out, _ = run_program(["--help"])
        self.assertEqual(status, 0)
        first = console_text(out).splitlines()[0]
        self.assertTrue(first.endswith(" [options] (%s)" % harness.SERVER_STRING), first)


if __name__ == "__main__":
    unittest.main()
