"""Arguments outside the ANSI code page reach the console program intact.

On Windows the program takes its arguments from the wide command line and converts them to UTF-8,
so a root, a log path and a default document named in German, Greek and Chinese all work; the
runtime's ANSI arguments would have turned the Greek and Chinese letters into "?". Run through the
black-box runner with this folder on PYTHONPATH (CTest does so for the Windows build).
"""
import os
import unittest

import harness
from harness import Server, run_program

GERMAN = "Gr\u00fc\u00dfe"
GREEK = "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1"
CHINESE = "\u4e2d\u6587"


class WideArguments(unittest.TestCase):
    def test_root_log_and_default_document_outside_ascii(self):
        srv = Server()
        try:
            root = os.path.join(srv.dir, "%s-%s-%s" % (GERMAN, GREEK, CHINESE))
            os.makedirs(os.path.join(root, "docs"))
            with open(os.path.join(root, "a.txt"), "wb") as f:
                f.write(b"alpha\n")
            with open(os.path.join(root, "docs", CHINESE + ".html"), "wb") as f:
                f.write(b"<p>zh</p>\n")
            log = os.path.join(srv.dir, "%s-%s.log" % (GREEK, CHINESE))
            srv.args = ["-p", str(srv.port), "-i", "127.0.0.1", "-r", root, "-l", log, "-d", CHINESE + ".html"]
            srv.log_path = log
            srv.start()
            r = srv.get("/a.txt")
            self.assertEqual((r.status, r.body), (200, b"alpha\n"), "the root outside ASCII is served")
            r = srv.get("/docs/")
            self.assertEqual((r.status, r.body), (200, b"<p>zh</p>\n"), "the default document outside ASCII")
            self.assertEqual(srv.stop(), 0)
            self.assertTrue(os.path.exists(log), "the log file has its name outside ASCII")
            lines = srv.log_lines()
            self.assertEqual(lines[0], "--- %s starting ---" % harness.SERVER_STRING)
            records = srv.access_lines()
            self.assertEqual(len(records), 2, lines)
            self.assertIn("[" + CHINESE + ".html]", records[1], "the default document's name in the record")
            self.assertEqual(lines[-1], "--- %s terminated cleanly ---" % harness.SERVER_STRING)
        finally:
            srv.close()

    def test_relative_root_outside_ascii_is_taken_from_the_starting_directory(self):
        srv = Server()
        try:
            name = "%s-%s" % (GREEK, CHINESE)
            root = os.path.join(srv.dir, name)
            os.makedirs(root)
            with open(os.path.join(root, "b.txt"), "wb") as f:
                f.write(b"beta\n")
            srv.args = ["-p", str(srv.port), "-i", "127.0.0.1", "-r", name, "-l", "rel.log"]
            srv.log_path = os.path.join(srv.dir, "rel.log")
            srv.start()
            r = srv.get("/b.txt")
            self.assertEqual((r.status, r.body), (200, b"beta\n"))
            self.assertEqual(srv.stop(), 0)
            self.assertTrue(os.path.exists(srv.log_path), "the log is made in the starting directory")
        finally:
            srv.close()

    def test_messages_show_arguments_outside_ascii_as_utf8(self):
        rows = [
            ("unknown parameter", ["--" + GREEK],
             'Critical: Unknown parameter "--%s". Type "' % GREEK),
            ("invalid root", ["-r", os.path.join(os.sep, "nonexistent", CHINESE)],
             'Critical: Invalid root "%s". Must be a valid directory.\n'
             % os.path.join(os.sep, "nonexistent", CHINESE)),
        ]
        for label, args, expected in rows:
            with self.subTest(label):
                status, out, err = run_program(args)
                self.assertEqual(status, 0)
                self.assertTrue(harness.text(err).startswith(expected), err)
                self.assertEqual(out, b"")


if __name__ == "__main__":
    unittest.main()
