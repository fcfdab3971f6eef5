"""Files that another Windows program holds while the server serves them.

A file held open without sharing (an editor, Office, a download in progress) or locked is in use:
503 with its page, never 404, and served again once it is let go. The program that holds it is
file_holder.exe (QD_FILE_HOLDER), run like the server (under Wine). Run through the black-box runner
with this folder on PYTHONPATH (CTest does so for the Windows build).
"""
import os
import socket
import subprocess
import threading
import unittest

import harness
from harness import IO_TIMEOUT, LINE_ENDINGS, Server, error_page, parse_access_record, parse_response, \
    read_to_end, request_bytes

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


# Larger than every buffer between the server and a client that reads slowly (a small receive buffer,
# and the server's send buffer of a few MiB): while the client has read only the first bytes, the
# server still has the file open and most of it unread.
DOWNLOAD_SIZE = 16 << 20
FIRST_BYTES = 64 << 10


@unittest.skipUnless(HOLDER, "QD_FILE_HOLDER names no file_holder.exe")
class SiteUpdatedWhileServed(unittest.TestCase):
    """A file being downloaded can be deleted or replaced by another program, and the download in
    flight keeps the bytes of the file it opened."""

    def start_download(self, srv, target):
        """A GET of target read up to FIRST_BYTES of its body: (socket, the bytes so far)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 10)
        s.settimeout(IO_TIMEOUT)
        s.connect(("127.0.0.1", srv.port))
        s.sendall(request_bytes("GET", target))
        got = b""
        for _ in range(100000):
            end = got.find(b"\r\n\r\n")
            if end >= 0 and len(got) - end - 4 >= FIRST_BYTES:
                break
            chunk = s.recv(FIRST_BYTES)
            if not chunk:
                break
            got += chunk
        return s, got

    def test_delete_and_replace_during_a_download(self):
        with Server() as srv:
            site = os.path.join(srv.root, "site.bin")
            fresh = os.path.join(srv.root, "fresh.bin")
            aside = os.path.join(srv.root, "site.old")
            rows = [
                # (label, the other program's steps, what a GET gives once the download is done)
                ("deleted", [("delete", site)], "gone"),
                ("moved aside, the new file moved in, the old one deleted",
                 [("move", site, aside), ("move", fresh, site), ("delete", aside)], "new"),
                ("replaced with MoveFileEx over it", [("replace", fresh, site)], "new"),
            ]
            for label, steps, after in rows:
                with self.subTest(label):
                    if steps[0][0] == "replace":
                        status, out = run_holder("replace-open", windows_path(srv.root))
                        if status == 3:
                            self.skipTest("this system refuses to replace any open file, however it is shared "
                                          "(Wine does, as NTFS without POSIX renames)")
                        self.assertEqual(status, 0, out)
                    old = os.urandom(DOWNLOAD_SIZE)
                    new = os.urandom(DOWNLOAD_SIZE)
                    srv.write("site.bin", old)
                    srv.write("fresh.bin", new)
                    s, got = self.start_download(srv, "/site.bin")
                    with s:
                        for step in steps:
                            status, out = run_holder(step[0], *[windows_path(p) for p in step[1:]])
                            self.assertEqual(status, 0, "the other program could not %s: %s" % (step[0], out))
                        got += read_to_end(s)
                    r = parse_response(got)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.header("Content-Length"), str(DOWNLOAD_SIZE))
                    self.assertEqual(len(r.body), DOWNLOAD_SIZE)
                    self.assertTrue(r.body == old, "the download in flight kept the bytes of the file it opened")
                    later = srv.get("/site.bin")
                    if after == "gone":
                        self.assertEqual(later.status, 404)
                        self.assertFalse(os.path.exists(site))
                    else:
                        self.assertEqual(later.status, 200)
                        self.assertTrue(later.body == new, "a new request gets the file that replaced it")
                        self.assertFalse(os.path.exists(aside))

if __name__ == "__main__":
    unittest.main()
