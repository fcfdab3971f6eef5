"""Files that another Windows program holds while the server serves them.

A file held open without sharing (an editor, Office, a download in progress) or locked is in use:
503 with its page, never 404, and served again once it is let go. The program that holds it is
file_holder.exe (QD_FILE_HOLDER), run like the server (under Wine). Run through the black-box runner
with this folder on PYTHONPATH (CTest does so for the Windows build).
"""
import os
import subprocess
import threading
import unittest

import harness
from harness import LINE_ENDINGS, Server, error_page, parse_access_record

HOLDER = os.environ.get("QD_FILE_HOLDER", "")
HOLD_TIMEOUT = 30.0


def windows_path(path):
    """The Windows name of a Unix path, through Wine's drive Z:."""
    return "Z:" + path.replace("/", "\\")


def run_holder(*args):
    """Runs file_holder.exe to its end: (status, its output)."""
    done = subprocess.run(harness.PREFIX + [HOLDER] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=HOLD_TIMEOUT)
    return done.returncode, harness.console_text(done.stdout)


class Holder:
    """file_holder.exe holding one file ("hold" without sharing, or "lock") until the block ends."""

    def __init__(self, how, path):
        self.args = harness.PREFIX + [HOLDER, how, windows_path(path)]

    def __enter__(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        lines = []
        reader = threading.Thread(target=lambda: lines.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(HOLD_TIMEOUT)
        if not lines or lines[0].strip() != b"ready":
            self.__exit__(None, None, None)
            raise AssertionError("file_holder did not take the file: %r" % lines)
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            self.proc.stdin.write(b"\n")
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(HOLD_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(HOLD_TIMEOUT)
        self.proc.stdout.close()


@unittest.skipUnless(HOLDER, "QD_FILE_HOLDER names no file_holder.exe")
class FileInUse(unittest.TestCase):
    def record(self, line):
        rec = parse_access_record(line)
        self.assertIsNotNone(rec, "no access record for the request: %r" % line)
        return rec

    def test_file_another_program_holds_is_unavailable_not_missing(self):
        with Server() as srv:
            srv.write("held.txt", b"held bytes")
            srv.write("locked.txt", b"locked bytes")
            srv.write("docs/index.html", b"<p>held index</p>")
            rows = [
                # (label, how it is held, the file, target, the record's detail, the body once let go)
                ("held without sharing", "hold", "held.txt", "/held.txt", " /held.txt ;", b"held bytes"),
                ("all its bytes locked", "lock", "locked.txt", "/locked.txt", " /locked.txt ;", b"locked bytes"),
                ("a default document held without sharing", "hold", "docs/index.html", "/docs/",
                 " /docs/[index.html] ;", b"<p>held index</p>"),
            ]
            for label, how, rel, target, info, body in rows:
                with self.subTest(label):
                    with Holder(how, os.path.join(srv.root, rel)):
                        if how == "lock" and run_holder("read", windows_path(os.path.join(srv.root, rel)))[0] == 0:
                            self.skipTest("this system lets readers past locked bytes (Wine does); Windows "
                                          "keeps them out")
                        for method in ("GET", "HEAD"):
                            for eol_name, eol in LINE_ENDINGS:
                                with self.subTest(label, method=method, eol=eol_name):
                                    r, line = srv.request_logged(method, target, [], eol)
                                    self.assertEqual(r.status_line, "HTTP/1.1 503 Service Unavailable")
                                    self.assertEqual(r.header_names(), ["Server", "Date", "Connection"])
                                    self.assertEqual(r.body, b"" if method == "HEAD"
                                                     else error_page(503, "Service Unavailable"))
                                    rec = self.record(line)
                                    self.assertEqual((rec["info"], rec["code"], rec["reason"], rec["subject"]),
                                                     (info, "503", "Service Unavailable", ""))
                    r = srv.get(target)
                    self.assertEqual((r.status, r.body), (200, body), "served again once it is let go")


if __name__ == "__main__":
    unittest.main()
