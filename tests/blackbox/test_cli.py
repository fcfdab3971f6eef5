"""The command line: options and their prefixes, the usage text, the three command-line errors,
and the defaults that a run shows."""
import os
import socket
import tempfile
import time
import unittest

import harness
from harness import SERVER_STRING, LINE_ENDINGS, Server, console_text, free_port, run_program


BAD_PORT = 'Critical: Bad port "%s". Must be integer from 1 to 65535.\n\n'
BAD_ROOT = 'Critical: Invalid root "%s". Must be a valid directory.\n\n'
UNKNOWN = 'Critical: Unknown parameter "%s". Type "%s --help" for more info.\n\n'
LOG_WARNING = 'Warning: Failed to open logfile "%s", printing logs to stdout.'


def argv0_forms():
    """How the program sees its own name: as the harness passes it; under Wine also as the
    DOS path that Wine may make of it."""
    forms = [harness.PROGRAM]
    if harness.UNDER_WINE:
        forms.append("Z:" + harness.PROGRAM.replace("/", "\\"))
    return forms


def usage_texts():
    return [harness.usage_text(a) for a in argv0_forms()]


def unknown_texts(arg):
    return [UNKNOWN % (arg, a) for a in argv0_forms()]


def run_in_fresh_dir(args, setup=None):
    """Runs the program to its end in a fresh working directory; returns (status, stdout, stderr,
    names that the run left in the directory)."""
    with tempfile.TemporaryDirectory(prefix="qd-cli-") as d:
        if setup:
            setup(d)
        before = set(os.listdir(d))
        status, out, err = run_program(args, cwd=d)
        left = sorted(set(os.listdir(d)) - before)
    return status, console_text(out), console_text(err), left


def server_with(args, cwd=None):
    """A Server whose command line is exactly args, with "{port}", "{root}" and "{dir}" filled in
    (its free port, its document root and its temporary folder)."""
    srv = Server(log=False, cwd=cwd)
    srv.args = [a.format(port=srv.port, root=srv.root, dir=srv.dir) for a in args]
    return srv


def wait_for_start_or_end(srv, timeout=harness.START_TIMEOUT):
    """Starts srv without requiring it to listen; waits until it listens or ends."""
    srv.start(wait=False)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if "--- Listening on port" in srv.stdout_text() or srv.proc.poll() is not None:
            return
        time.sleep(0.02)


class CommandLineErrors(unittest.TestCase):
    """Errors and help end the run with status 0 before anything is opened or written."""

    def check_run(self, args, want_out, want_err, setup=None):
        status, out, err, left = run_in_fresh_dir(args, setup)
        self.assertEqual(status, 0, "stdout %r, stderr %r" % (out, err))
        if isinstance(want_out, list):
            self.assertIn(out, want_out)
        else:
            self.assertEqual(out, want_out)
        if isinstance(want_err, list):
            self.assertIn(err, want_err)
        else:
            self.assertEqual(err, want_err)
        self.assertEqual(left, [], "the run left files behind (no log may be opened)")

    def test_every_help_spelling_prints_the_usage_text_and_nothing_else(self):
        for arg in ["/?", "-?", "--?", "-h", "/h", "--h", "-help", "/help", "--help"]:
            with self.subTest(arg=arg):
                self.check_run([arg], usage_texts(), "")

    def test_usage_text_always_shows_the_built_in_defaults(self):
        rows = [
            ("port given", ["-p", "81", "--help"]),
            ("every value option given", ["-l", "other.log", "-r", ".", "-d", "main.htm",
                                          "-i", "127.0.0.1", "-p", "9999", "-h"]),
            ("flags given", ["-nl", "-nd", "-nn", "/?"]),
        ]
        for label, args in rows:
            with self.subTest(label):
                self.check_run(args, usage_texts(), "")

    def test_bad_port_values(self):
        rows = [
            ("zero", "0"),
            ("just above the range", "65536"),
            ("negative", "-1"),
            ("letters", "abc"),
            ("letters before digits", "x80"),
            ("empty", ""),
            ("blank", " "),
            ("beyond 32 bits", "99999999999"),
            ("2^32 + 81, which a 32-bit wrap would make 81", "4294967377"),
        ]
        for label, value in rows:
            for form in ["-p", "--port"]:
                with self.subTest(label, form=form):
                    self.check_run([form, value], "", BAD_PORT % value)

    def test_port_option_as_last_argument_is_a_bad_empty_port(self):
        for args in (["-p"], ["-nl", "--port"], ["-p", "81", "/p"]):
            with self.subTest(args=args):
                self.check_run(args, "", BAD_PORT % "")

    def test_invalid_root(self):
        def setup(d):
            with open(os.path.join(d, "plain.txt"), "w") as f:
                f.write("x")
            os.mkdir(os.path.join(d, "good"))

        rows = [
            ("root as the last argument", ["-r"], ""),
            ("a regular file", ["-r", "plain.txt"], "plain.txt"),
            ("a path that does not exist", ["--root", "missing-dir"], "missing-dir"),
            ("-p taken as the root path", ["-r", "-p", "81"], "-p"),
            ("every root is checked, the last too", ["-r", "good", "/root", "missing"], "missing"),
        ]
        for label, args, shown in rows:
            with self.subTest(label):
                self.check_run(args, "", BAD_ROOT % shown, setup)

    def test_unknown_parameters(self):
        rows = [
            ("capital letter: names are case-sensitive", "--Port"),
            ("capital short name", "-P"),
            ("capital long name after a slash", "/PORT"),
            ("three dashes", "---port"),
            ("two slashes", "//port"),
            ("three dashes, short name", "---p"),
            ("two slashes, help", "//help"),
            ("a plain number", "8080"),
            ("a path without a prefix", "some/where"),
            ("a lone dash", "-"),
            ("a lone double dash", "--"),
            ("a lone slash", "/"),
            ("the empty argument", ""),
            ("an option name with a value glued to it", "-p8080"),
        ]
        for label, arg in rows:
            with self.subTest(label, arg=arg):
                self.check_run([arg, "-p", "81"], "", unknown_texts(arg))

    def test_the_first_stop_wins(self):
        rows = [
            ("bad port before help reports the bad port", ["-p", "0", "--help"], "", BAD_PORT % "0"),
            ("help before a bad port shows the usage", ["--help", "-p", "0"], usage_texts(), ""),
            ("help before an unknown parameter shows the usage", ["-h", "--bogus"], usage_texts(), ""),
            ("unknown parameter before help", ["--bogus", "-h"], "", unknown_texts("--bogus")),
            ("invalid root before help", ["-r", "missing", "/?"], "", BAD_ROOT % "missing"),
            ("the first of two bad ports", ["-p", "0", "-p", "abc"], "", BAD_PORT % "0"),
            ("a value is never read as an option", ["-d", "--help", "-p", "0"], "", BAD_PORT % "0"),
        ]
        for label, args, out, err in rows:
            with self.subTest(label):
                self.check_run(args, out, err)


class OptionForms(unittest.TestCase):
    """Every option takes the prefixes "/", "-" and "--" with its long and its short name."""

    NAMES = {"port": "p", "interface": "i", "root": "r", "log": "l", "default": "d",
             "noname": "nn", "nodirlist": "nd", "nolog": "nl"}

    def forms(self):
        for prefix in ["/", "-", "--"]:
            for long in (True, False):
                yield "%s %s" % (prefix, "long" if long else "short"), (
                    lambda name, prefix=prefix, long=long: prefix + (name if long else self.NAMES[name]))

    def test_every_option_in_every_form(self):
        for label, opt in self.forms():
            with self.subTest(label, port_option=opt("port")):
                srv = server_with([opt("port"), "{port}", opt("interface"), "127.0.0.1",
                                   opt("root"), "{root}", opt("log"), "{dir}/x.log",
                                   opt("default"), "start.htm", opt("noname"), opt("nodirlist")])
                srv.log_path = os.path.join(srv.dir, "x.log")
                with srv:
                    srv.write("start.htm", b"<p>start</p>")
                    srv.mkdir("sub")
                    self.assertIn("--- Listening on port %d ---\n" % srv.port, srv.stdout_text())
                    for eol_name, eol in LINE_ENDINGS:
                        with self.subTest(eol=eol_name):
                            r = srv.get("/", eol=eol)
                            self.assertEqual(r.status, 200, "default document from the option")
                            self.assertEqual(r.body, b"<p>start</p>")
                            self.assertIsNone(r.header("Server"), "noname hides the Server header")
                            r = srv.get("/sub/", eol=eol)
                            self.assertEqual(r.status, 404, "nodirlist: no listing")
                    self.assertEqual(srv.stop(), 0)
                    lines = srv.log_lines()
                    self.assertEqual(lines[0], "--- %s starting ---" % SERVER_STRING, "log at the given path")
                    self.assertEqual(len([l for l in lines if " 200 OK : text/html" in l]), 2)
                    self.assertEqual(len([l for l in lines if " 404 Not Found : " in l]), 2)

    def test_nolog_in_every_form_before_or_after_log(self):
        for label, opt in self.forms():
            for order in ("before", "after"):
                with self.subTest(label, nolog=opt("nolog"), order=order):
                    log = ["-l", "{dir}/x.log"]
                    tail = [opt("nolog")] + log if order == "before" else log + [opt("nolog")]
                    srv = server_with(["-p", "{port}", "-i", "127.0.0.1", "-r", "{root}"] + tail)
                    with srv:
                        srv.write("a.txt", b"a")
                        self.assertEqual(srv.get("/a.txt").status, 200)
                        self.assertEqual(srv.stop(), 0)
                        self.assertEqual(sorted(os.listdir(srv.dir)), ["root"], "no log file made")
                        out = srv.stdout_text()
                        self.assertTrue(out.startswith("--- %s starting ---\n" % SERVER_STRING), out)
                        self.assertNotIn("Warning", out)


class PortValues(unittest.TestCase):
    def test_accepted_port_values(self):
        p = free_port()
        rows = [
            # label, value, the port it means, must the bind succeed
            ("digits followed by letters", "%dabc" % p, p, True),
            ("leading blank", " %d" % p, p, True),
            ("plus sign", "+%d" % p, p, True),
            ("the highest port", "65535", 65535, False),
            ("the lowest port", "1", 1, False),
        ]
        for label, value, port, must_listen in rows:
            with self.subTest(label, value=value):
                srv = server_with(["-p", value, "-i", "127.0.0.1", "-r", "{root}", "-nl"])
                srv.port = port
                try:
                    wait_for_start_or_end(srv)
                    self.assertNotIn("Bad port", srv.stderr_text())
                    out = srv.stdout_text()
                    self.assertTrue(out.startswith("--- %s starting ---\n" % SERVER_STRING), out)
                    listening = "--- Listening on port %d ---\n" % port in out
                    if must_listen or listening:
                        self.assertTrue(listening, (out, srv.stderr_text()))
                        srv.write("a.txt", b"a")
                        self.assertEqual(srv.get("/a.txt").body, b"a")
                        self.assertEqual(srv.stop(), 0)
                    else:
                        # The value was taken; only the system refused the port (privileges, in use).
                        self.assertEqual(srv.wait(), 255)
                        self.assertRegex(srv.stderr_text(), r"Critical: bind\(\) failed with error \d+")
                finally:
                    srv.close()


class Defaults(unittest.TestCase):
    def test_defaults_seen_with_only_the_port_given(self):
        srv = server_with(["-p", "{port}", "-i", "127.0.0.1"])
        srv.cwd = srv.root          # no -r: the starting directory is served
        srv.log_path = os.path.join(srv.root, "quarrydock.log")
        with srv:
            srv.write("index.html", b"<p>index</p>")
            srv.write("hello.txt", b"hello")
            srv.mkdir("sub")
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(eol=eol_name):
                    r = srv.get("/hello.txt", eol=eol)
                    self.assertEqual((r.status, r.body), (200, b"hello"), "root is the working directory")
                    self.assertEqual(r.header("Server"), SERVER_STRING)
                    r = srv.get("/", eol=eol)
                    self.assertEqual((r.status, r.body), (200, b"<p>index</p>"), "index.html")
                    r = srv.get("/sub/", eol=eol)
                    self.assertEqual(r.status, 201, "listings are on")
                    self.assertIn(b"<ADDRESS>%s Server Port %d</ADDRESS>" % (SERVER_STRING.encode(), srv.port),
                                  r.body)
                    r = srv.get("/missing.txt", eol=eol)
                    self.assertEqual(r.status, 404)
                    self.assertIn(b"<H3>%s</H3>" % SERVER_STRING.encode(), r.body)
            self.assertEqual(srv.stop(), 0)
            lines = srv.log_lines()
            self.assertEqual(lines[0], "--- %s starting ---" % SERVER_STRING, "log is quarrydock.log")
            self.assertEqual(lines[-1], "--- %s terminated cleanly ---" % SERVER_STRING)
            self.assertTrue(any("/hello.txt ; 200 OK : text/plain" in l for l in lines), lines)

    def test_no_arguments_at_all(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            # Like the server, allow old connections in TIME_WAIT; a listener still refuses us.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("0.0.0.0", 8080))
            except OSError:
                self.skipTest("port 8080 is in use here")
        srv = server_with([])
        srv.cwd = srv.root
        srv.log_path = os.path.join(srv.root, "quarrydock.log")
        srv.port = 8080
        with srv:
            srv.write("hello.txt", b"hello")
            self.assertIn("--- Listening on port 8080 ---\n", srv.stdout_text())
            r = srv.get("/hello.txt")
            self.assertEqual((r.status, r.body), (200, b"hello"))
            self.assertEqual(srv.stop(), 0)
            self.assertEqual(srv.log_lines()[0], "--- %s starting ---" % SERVER_STRING)

    def test_log_file_is_made_in_the_starting_directory_not_the_root(self):
        rows = [
            ("relative log path", ["-l", "rel.log"], "rel.log"),
            ("default log name", [], "quarrydock.log"),
        ]
        for label, log_args, name in rows:
            with self.subTest(label):
                srv = server_with(["-p", "{port}", "-i", "127.0.0.1", "-r", "site"] + log_args)
                os.makedirs(os.path.join(srv.dir, "site"))
                srv.root = os.path.join(srv.dir, "site")   # what -r names, relative to the start
                srv.log_path = os.path.join(srv.dir, name)
                with srv:
                    srv.write("page.txt", b"page")
                    for eol_name, eol in LINE_ENDINGS:
                        with self.subTest(eol=eol_name):
                            r = srv.get("/page.txt", eol=eol)
                            self.assertEqual((r.status, r.body), (200, b"page"))
                    self.assertEqual(srv.stop(), 0)
                    self.assertFalse(os.path.exists(os.path.join(srv.root, name)))
                    lines = srv.log_lines()
                    self.assertEqual(lines[0], "--- %s starting ---" % SERVER_STRING)
                    self.assertEqual(len([l for l in lines if "/page.txt ; 200 OK : text/plain" in l]), 2)

    def test_root_named_like_an_option(self):
        srv = server_with(["-r", "-p", "-p", "{port}", "-i", "127.0.0.1", "-nl"])
        srv.root = os.path.join(srv.dir, "-p")
        os.makedirs(srv.root)
        with srv:
            srv.write("f.txt", b"from -p")
            self.assertEqual(srv.get("/f.txt").body, b"from -p")
            self.assertEqual(srv.stop(), 0)

    def test_log_option_as_last_argument_falls_back_to_stdout(self):
        srv = server_with(["-p", "{port}", "-i", "127.0.0.1", "-r", "{root}", "-l"])
        with srv:
            srv.write("a.txt", b"a")
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(eol=eol_name):
                    self.assertEqual(srv.get("/a.txt", eol=eol).status, 200)
            self.assertEqual(srv.stop(), 0)
            out = srv.stdout_text().splitlines()
            self.assertEqual(out[0], LOG_WARNING % "")
            self.assertEqual(out.count(LOG_WARNING % ""), 1)
            self.assertEqual(out.count("--- %s starting ---" % SERVER_STRING), 1, "the log line, not echoed again")
            self.assertEqual(out.count("--- Listening on port %d ---" % srv.port), 1)
            self.assertEqual(out.count("--- %s terminated cleanly ---" % SERVER_STRING), 1)
            self.assertEqual(len([l for l in out if l.endswith("/a.txt ; 200 OK : text/plain")]), 2,
                             "the access records reach stdout")
            self.assertEqual(sorted(os.listdir(srv.dir)), ["root"], "no file was made")


class ContentOptions(unittest.TestCase):
    def test_server_name_shown_or_hidden(self):
        rows = [
            ("shown by default", [], True),
            ("hidden by -nn", ["-nn"], False),
            ("hidden by --noname", ["--noname"], False),
        ]
        for label, args, shown in rows:
            with self.subTest(label):
                with Server(extra_args=args) as srv:
                    srv.write("a.txt", b"a")
                    srv.mkdir("dir")
                    for eol_name, eol in LINE_ENDINGS:
                        with self.subTest(eol=eol_name):
                            r = srv.get("/a.txt", eol=eol)
                            self.assertEqual(r.status, 200)
                            self.assertEqual(r.header("Server"), SERVER_STRING if shown else None)
                            r = srv.get("/missing", eol=eol)
                            self.assertEqual(r.status, 404)
                            self.assertEqual(r.header("Server"), SERVER_STRING if shown else None)
                            self.assertTrue(r.body.endswith(
                                b"<H3>%s</H3></BODY></HTML>" % (SERVER_STRING.encode() if shown else b"")), r.body)
                            r = srv.get("/dir/", eol=eol)
                            self.assertEqual(r.status, 201)
                            tail = (b"</PRE><HR><ADDRESS>%s Server Port %d</ADDRESS></BODY></HTML>"
                                    % (SERVER_STRING.encode(), srv.port)) if shown else b"</PRE><HR></BODY></HTML>"
                            self.assertTrue(r.body.endswith(tail), r.body[-200:])
                    self.assertEqual(srv.stop(), 0)

    def test_default_document_option(self):
        with Server(extra_args=["-d", "main.htm"]) as srv:
            srv.write("docs/main.htm", b"<p>main</p>")
            srv.write("docs/index.html", b"<p>index</p>")
            srv.write("other/index.html", b"<p>other</p>")
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(eol=eol_name):
                    r = srv.get("/docs/", eol=eol)
                    self.assertEqual((r.status, r.body), (200, b"<p>main</p>"))
                    r = srv.get("/other/", eol=eol)
                    self.assertEqual(r.status, 201, "index.html is no longer the default document")
            self.assertEqual(srv.stop(), 0)
            self.assertEqual(len([l for l in srv.log_lines() if "/docs/[main.htm] ; 200 OK : text/html" in l]), 2)

    def test_no_directory_listing(self):
        rows = [("listings on", [], 201), ("-nd", ["-nd"], 404), ("--nodirlist", ["--nodirlist"], 404)]
        for label, args, status in rows:
            with self.subTest(label):
                with Server(extra_args=args) as srv:
                    srv.mkdir("empty")
                    srv.write("withindex/index.html", b"<p>i</p>")
                    for eol_name, eol in LINE_ENDINGS:
                        with self.subTest(eol=eol_name):
                            self.assertEqual(srv.get("/empty/", eol=eol).status, status)
                            r = srv.get("/withindex/", eol=eol)
                            self.assertEqual((r.status, r.body), (200, b"<p>i</p>"),
                                             "the default document is still served")
                    self.assertEqual(srv.stop(), 0)


def dos_path(path):
    """A Unix path as Windows programs under Wine name it: on drive Z:, with backslashes."""
    return "Z:" + path.replace("/", "\\")


class RootSpellings(unittest.TestCase):
    """A trailing separator names the same folder (PowerShell's tab completion adds a backslash); a
    drive root, or "/" on Linux, stays valid."""

    # label, the -r value and the target of the root's f.txt, each made from the root's own path
    if harness.UNDER_WINE:
        ROWS = [
            ("as Windows names it", lambda r: dos_path(r), "/f.txt"),
            ("a trailing backslash", lambda r: dos_path(r) + "\\", "/f.txt"),
            ("a trailing slash", lambda r: "Z:" + r + "/", "/f.txt"),
            ("two trailing backslashes", lambda r: dos_path(r) + "\\\\", "/f.txt"),
            ("a backslash and a slash", lambda r: dos_path(r) + "\\/", "/f.txt"),
            ("the drive root", lambda r: "Z:\\", None),
            ("the drive root with a slash", lambda r: "Z:/", None),
        ]
    else:
        ROWS = [
            ("as given", lambda r: r, "/f.txt"),
            ("a trailing slash", lambda r: r + "/", "/f.txt"),
            ("two trailing slashes", lambda r: r + "//", "/f.txt"),
            ("a relative root with two trailing slashes", lambda r: "root//", "/f.txt"),
            ("the root of the file system", lambda r: "/", None),
        ]

    def test_trailing_separators_serve_the_same_folder(self):
        for label, spelling, target in self.ROWS:
            with self.subTest(label):
                srv = server_with(["-p", "{port}", "-i", "127.0.0.1", "-nl", "-r", "{root}"])
                srv.args[-1] = spelling(srv.root)
                # A root of the whole file system reaches f.txt by its full path.
                path = target or srv.root + "/f.txt"
                with srv:
                    srv.write("f.txt", b"in the root")
                    for eol_name, eol in LINE_ENDINGS:
                        with self.subTest(eol=eol_name, root=srv.args[-1]):
                            r = srv.get(path, eol=eol)
                            self.assertEqual((r.status, r.body), (200, b"in the root"))
                    self.assertEqual(srv.stop(), 0)
                    self.assertEqual(srv.stderr_console(), "")

    def test_a_file_or_a_missing_folder_with_a_trailing_separator_is_still_invalid(self):
        def setup(d):
            with open(os.path.join(d, "plain.txt"), "w") as f:
                f.write("x")

        rows = [
            ("a regular file and a slash", "plain.txt/"),
            ("a missing folder and two slashes", "missing//"),
        ]
        if harness.UNDER_WINE:
            rows += [("a regular file and a backslash", "plain.txt\\"),
                     ("a missing folder and a backslash", "missing\\")]
        for label, spelling in rows:
            with self.subTest(label):
                status, out, err, left = run_in_fresh_dir(["-r", spelling], setup)
                self.assertEqual(status, 0)
                self.assertEqual(out, "")
                self.assertEqual(err, BAD_ROOT % spelling, "the value is shown as given")
                self.assertEqual(left, [])


ADDR_NO_RANDOMIZE = 0x0040000  # the personality flag that turns the kernel's address randomization off
SHARED_USER_DATA = 0x7ffe0000  # where Wine must map Windows' shared user data in every process


@unittest.skipUnless(harness.UNDER_WINE and os.path.exists("/proc/self/personality"),
                     "the start of a Windows program by Wine on Linux")
class WineStart(unittest.TestCase):
    """Every start under Wine reaches the program: a start that ends before it (status 1, nothing
    written) would turn any run, a usage request too, into a failure."""

    def test_the_wine_process_has_a_fixed_layout_with_its_heap_below_the_shared_user_data(self):
        with Server(log=False) as srv:
            with open("/proc/%d/personality" % srv.pid) as f:
                personality = int(f.read(), 16)
            with open("/proc/%d/maps" % srv.pid) as f:
                heaps = [line.split()[0] for line in f if line.rstrip().endswith("[heap]")]
            self.assertEqual(srv.stop(), 0)
        # With randomization the loader's heap lands anywhere in the 1 GiB above the loader, and in
        # about 1 start of 5000 on the shared user data, which Wine then cannot map.
        self.assertTrue(personality & ADDR_NO_RANDOMIZE, "personality %#x" % personality)
        for heap in heaps:
            start, end = (int(x, 16) for x in heap.split("-"))
            self.assertLessEqual(end, SHARED_USER_DATA, "the heap %s" % heap)


if __name__ == "__main__":
    unittest.main()
