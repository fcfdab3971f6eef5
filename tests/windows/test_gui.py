"""The windowless program quarrydockw.exe under an X display: its message boxes and its serving.

Run through the black-box runner with this folder on PYTHONPATH:

    PYTHONPATH=tests/windows QD_BOX_PROBE=build-win/tests/windows/box_probe.exe \
        xvfb-run -a python3 tests/blackbox/run.py --program build-win/quarrydockw.exe \
        --prefix scripts/wine-run test_gui

Each box is found on the display by its title (xdotool), its text is read by box_probe.exe (a small
Windows program that looks the box up by title and reads its text control), and it is dismissed with
the Return key, as a person would. Without a display, xdotool or the probe, every case is skipped.

The clean stops speak to the program's hidden window: `taskkill` without /F (Wine's own), the icon
menu's "Stop" and the end of a session as window_probe.exe (QD_WINDOW_PROBE) sends them. The icon's
menu is opened with a right-click on the icon in Wine's notification area and photographed (ImageMagick's
`import`) into QD_SCREENSHOT_DIR, where the picture stays with the test output.
"""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from harness import PREFIX, PROGRAM, command, free_port, parse_response, read_to_end, request_bytes

PROBE = os.environ.get("QD_BOX_PROBE", "")
WINDOW_PROBE = os.environ.get("QD_WINDOW_PROBE", "")
SCREENSHOT_DIR = os.environ.get("QD_SCREENSHOT_DIR", "")
BOX_TIMEOUT = 20.0
EXIT_TIMEOUT = 20.0
LISTEN_TIMEOUT = 20.0
DISMISS_SETTLE = 3.0   # how long a box may take to close after its Return before another is sent

# The listener's line for a busy port: the number and the system's text (Wine's message table has none
# for 10048: the Windows Sockets name of the error stands in).
BIND_FAILED = "bind() failed with error 10048: Address already in use"

GREEK = "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1"

def why_skipped():
    if os.path.basename(PROGRAM).lower() != "quarrydockw.exe":
        return "these cases are for the windowless program quarrydockw.exe, not %r" % PROGRAM
    if not os.environ.get("DISPLAY"):
        return "no X display: run under xvfb-run (scripts/test-windows.sh does)"
    if shutil.which("xdotool") is None:
        return "xdotool is not installed (apt-get install xdotool)"
    if not PROBE or not os.path.exists(PROBE):
        return "the box reader box_probe.exe was not given in QD_BOX_PROBE"
    if not WINDOW_PROBE or not os.path.exists(WINDOW_PROBE):
        return "the window prober window_probe.exe was not given in QD_WINDOW_PROBE"
    return None


def program_as_windows_names_it():
    """argv[0] as the wide command line holds it under Wine: the program's path on drive Z:."""
    return "Z:" + PROGRAM.replace("/", "\\")


# The probe's status when no box appeared within its time.
PROBE_NOT_FOUND = 2


def run_probe(args, timeout):
    """Runs the box probe until it answers within `timeout`: a probe that could not start (Wine under
    load now and then fails a start) is started again while time is left. The last run's result."""
    deadline = time.monotonic() + timeout
    while True:
        left = max(deadline - time.monotonic(), 0.5)
        p = subprocess.run(PREFIX + [PROBE] + args(left), capture_output=True, timeout=left + 20)
        if p.returncode in (0, PROBE_NOT_FOUND) or time.monotonic() >= deadline:
            return p
        time.sleep(0.1)


def box_text(title, timeout=BOX_TIMEOUT):
    """The text of the message box titled `title` once it shows, or None when none shows in time."""
    p = run_probe(lambda left: [title, str(int(left * 1000))], timeout)
    if p.returncode != 0:
        return None
    return p.stdout.decode("utf-8", "replace")


def box_text_and_room(title, timeout=BOX_TIMEOUT):
    """(text, room) of the message box titled `title` once it shows: room is "whole" when its text
    control has room for all of the text, else "cut at the right" or "cut at the bottom"; (None, None)
    when no box shows in time. One look, as box_text."""
    p = run_probe(lambda left: [title, str(int(left * 1000)), "--edges"], timeout)
    if p.returncode != 0:
        return None, None
    room, _, text = p.stdout.decode("utf-8", "replace").partition("\n")
    return text, room


def windows_titled(title):
    p = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], capture_output=True, timeout=20)
    return p.stdout.split()


def dismiss(title, timeout=BOX_TIMEOUT):
    """Focuses the box titled `title` on the display and presses Return; True once it has gone."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = windows_titled(title)
        if not found:
            return True
        for window in found:
            subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True, timeout=20)
            # The key goes to the focused window, as a keyboard's does. Not `key --window`: xdotool
            # sends each half of the key there by the real keyboard only while that window has the
            # focus, else as an event for that window alone. The press closes the box, so the release
            # went the second way and the display held Return down, and a later box got a Return of
            # its own and closed before it was seen.
            subprocess.run(["xdotool", "key", "Return"], capture_output=True, timeout=20)
        # One Return at a time: the box is given the time to close before another is sent.
        settle = min(time.monotonic() + DISMISS_SETTLE, deadline)
        while windows_titled(title) and time.monotonic() < settle:
            time.sleep(0.1)
    return not windows_titled(title)


class GuiRun:
    """One run of quarrydockw.exe with its standard output and error in files of their own."""

    def __init__(self, args, cwd):
        self.out_path = os.path.join(cwd, "gui.stdout")
        self.err_path = os.path.join(cwd, "gui.stderr")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(command(args), cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err)

    def wait(self, timeout=EXIT_TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("quarrydockw.exe did not end within %s s" % timeout)

    def kill(self):
        """Asks the program's window to close, as taskkill does, and ends it from outside if it has
        none or does not end: so no dead icon stays in the notification area for the next case."""
        if self.proc.poll() is None:
            window_probe("close", timeout=1)
            try:
                self.proc.wait(timeout=EXIT_TIMEOUT / 2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(EXIT_TIMEOUT)

    def close(self):
        self.kill()
        self._out.close()
        self._err.close()

    def stdout_text(self):
        with open(self.out_path, "rb") as f:
            return harness.text(f.read())

    def stderr_text(self):
        with open(self.err_path, "rb") as f:
            return harness.text(f.read())


def window_probe(what, timeout=LISTEN_TIMEOUT):
    """Runs window_probe.exe: (exit status, standard output as text)."""
    p = subprocess.run(PREFIX + [WINDOW_PROBE, str(int(timeout * 1000)), what], capture_output=True,
                       timeout=timeout + 40)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def visible_windows():
    """The X windows shown on the display now."""
    p = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".*"], capture_output=True, timeout=20)
    return p.stdout.split()


def window_geometry(window):
    """(x, y, width, height) of an X window, from xdotool."""
    p = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                       timeout=20)
    values = dict(line.split("=", 1) for line in p.stdout.split() if "=" in line)
    return tuple(int(values.get(k, "0")) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def wait_for(read, predicate, timeout=LISTEN_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        value = read()
        if predicate(value) or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def read_file_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=harness.IO_TIMEOUT) as s:
        s.sendall(request_bytes("GET", target, ["Host: 127.0.0.1"]))
        return parse_response(read_to_end(s))


@unittest.skipIf(why_skipped() is not None, why_skipped() or "")
class WindowlessProgram(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qd-gui-")
        self.dir = self.tmp.name
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.root)
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.close()
        for title in ("Usage", "Critical", "Warning"):
            if windows_titled(title):
                dismiss(title, timeout=5)
        self.tmp.cleanup()

    def start(self, args):
        run = GuiRun(args, self.dir)
        self.runs.append(run)
        return run

    def expect_box(self, run, title, expected_text, whole=False):
        """Reads the box's text and dismisses it; with `whole`, the box must have room for all of it."""
        if whole:
            shown, room = box_text_and_room(title)
        else:
            shown, room = box_text(title), None
        self.assertIsNotNone(shown, "no %r box appeared (stderr: %r)" % (title, run.stderr_text()))
        self.assertEqual(shown, expected_text)
        if whole:
            self.assertEqual(room, "whole", "the %r box has room for its whole text" % title)
        self.dismiss_box(run, title)

    def dismiss_box(self, run, title):
        """Checks that the box shown is a window that blocks the program, and dismisses it."""
        # Wine maps the box's X window a moment after the box exists for Windows: wait for it.
        deadline = time.monotonic() + BOX_TIMEOUT
        while not windows_titled(title) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(windows_titled(title), "the %r box is a window on the display" % title)
        self.assertIsNone(run.proc.poll(), "the box blocks the program until it is dismissed")
        self.assertTrue(dismiss(title), "the %r box did not go away on Return" % title)

    def test_help_shows_the_usage_text_in_a_usage_box(self):
        expected = harness.usage_text(program_as_windows_names_it())
        for option in ("--help", "/?", "-h"):
            with self.subTest(option=option):
                run = self.start(["-p", "80", option, "--bogus"])
                self.expect_box(run, "Usage", expected)
                self.assertEqual(run.wait(), 0)
                self.assertEqual(run.stdout_text(), "", "the usage text goes to the box only")

    def test_command_line_errors_show_a_critical_box(self):
        missing = os.path.join(self.dir, "no-" + GREEK)
        rows = [
            ("bad port 0", ["-p", "0"], 'Bad port "0". Must be integer from 1 to 65535.\n'),
            ("bad port 65536", ["--port", "65536"], 'Bad port "65536". Must be integer from 1 to 65535.\n'),
            ("missing port value", ["-p"], 'Bad port "". Must be integer from 1 to 65535.\n'),
            ("unknown parameter", ["--Port", "80"],
             'Unknown parameter "--Port". Type "%s --help" for more info.\n' % program_as_windows_names_it()),
            ("invalid root outside ASCII", ["-r", missing],
             'Invalid root "%s". Must be a valid directory.\n' % missing),
        ]
        for label, args, expected in rows:
            with self.subTest(label):
                run = self.start(args)
                self.expect_box(run, "Critical", expected)
                self.assertEqual(run.wait(), 0)
                self.assertEqual(run.stderr_text(), "", "the message goes to the box, not to standard error")
                self.assertEqual(run.stdout_text(), "")

    def test_log_that_cannot_be_opened_shows_a_critical_box_and_ends_with_status_one(self):
        """It has no output to fall back to: the box names the path and the system's reason, and the
        program ends without listening, before its banner."""
        folder = os.path.join(self.dir, "a-folder")
        os.makedirs(folder)
        rows = [
            ("a folder that does not exist, named outside ASCII",
             os.path.join(self.dir, "missing-" + GREEK, "x.log"), None),
            ("a folder given as the log", folder, None),
            ("an empty path", "", "No path was given"),
        ]
        for label, bad_log, reason in rows:
            with self.subTest(label):
                port = free_port()
                run = self.start(["-p", str(port), "-i", "127.0.0.1", "-r", self.root, "-l", bad_log])
                shown = box_text("Critical")
                self.assertIsNotNone(shown, "no Critical box (stderr: %r)" % run.stderr_text())
                prefix = 'Failed to open logfile "%s": ' % bad_log
                suffix = ". Use -nl to run without a log."
                self.assertTrue(shown.startswith(prefix) and shown.endswith(suffix), shown)
                why = shown[len(prefix):-len(suffix)]
                if reason is not None:
                    self.assertEqual(why, reason)
                else:
                    self.assertTrue(why and "Unknown error" not in why and not why.endswith("."), why)
                self.dismiss_box(run, "Critical")
                self.assertEqual(run.wait(), 1, "exit status 1")
                with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                    probe.bind(("127.0.0.1", port))   # nothing was listening there
                self.assertEqual(run.stdout_text(), "", "no banner, no log lines anywhere")
                self.assertEqual(sorted(os.listdir(self.dir)), ["a-folder", "gui.stderr", "gui.stdout", "root"])

    def test_log_that_cannot_be_opened_is_no_matter_with_logging_off(self):
        with open(os.path.join(self.root, "a.txt"), "wb") as f:
            f.write(b"alpha\n")
        bad_log = os.path.join(self.dir, "missing", "x.log")
        port = free_port()
        run = self.start(["-p", str(port), "-i", "127.0.0.1", "-r", self.root, "-l", bad_log, "-nl"])
        deadline = time.monotonic() + LISTEN_TIMEOUT
        r = None
        while r is None and time.monotonic() < deadline:
            try:
                r = get(port, "/a.txt")
            except OSError:
                time.sleep(0.1)
        self.assertIsNotNone(r, "the server listens")
        self.assertEqual((r.status, r.body), (200, b"alpha\n"))
        self.assertIsNone(box_text("Critical", timeout=0.5), "no box")
        self.assertIsNone(run.proc.poll(), "still serving")

    def test_serves_files_while_its_log_fills(self):
        """Root and log are named outside ASCII: the wide command line brings them in as UTF-8."""
        files = {
            "a.txt": b"alpha\n",
            "docs/index.html": b"<p>docs</p>\n",
            GREEK + ".txt": b"greek\n",
        }
        root = os.path.join(self.dir, "\u6839-Gr\u00fc\u00dfe")
        for name, data in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        log = os.path.join(self.dir, "gui-" + GREEK + ".log")
        port = free_port()
        run = self.start(["-p", str(port), "-i", "127.0.0.1", "-r", root, "-l", log])
        text = wait_for(lambda: read_file_text(log), lambda t: "--- Listening on port" in t)
        self.assertIn("--- Listening on port %d ---\r\n" % port, text, "the log file has its lines, CR LF ended")
        self.assertIsNone(box_text("Critical", timeout=0.5), "no box while serving")

        requests = [
            ("/a.txt", 200, b"alpha\n"),
            ("/docs/", 200, b"<p>docs</p>\n"),
            ("/" + "%CE%95%CE%BB%CE%BB%CE%AC%CE%B4%CE%B1.txt", 200, b"greek\n"),
            ("/missing.txt", 404, None),
        ]
        for round_ in range(3):
            for target, status, body in requests:
                with self.subTest(round=round_, target=target):
                    r = get(port, target)
                    self.assertEqual(r.status, status)
                    if body is not None:
                        self.assertEqual(r.body, body)
        expected_records = 3 * len(requests)
        text = wait_for(lambda: read_file_text(log),
                        lambda t: len([l for l in t.splitlines() if " : " in l and not l.startswith("---")])
                        >= expected_records)
        lines = text.split("\r\n")
        records = [l for l in lines if " : " in l and not l.startswith("---")]
        self.assertEqual(len(records), expected_records, text)
        self.assertEqual(sum(" 200 OK : " in l for l in records), 9)
        self.assertEqual(sum(" 404 Not Found : " in l for l in records), 3)
        self.assertTrue(any(GREEK + ".txt" in l for l in records), "the decoded UTF-8 name is in the record")
        self.assertEqual(lines[0], "--- %s starting ---" % harness.SERVER_STRING)
        self.assertEqual(run.stdout_text(), "", "the windowless program echoes nothing")
        self.assertIsNone(run.proc.poll(), "still serving")

    def test_listener_failure_shows_a_critical_box_and_ends_with_status_minus_one(self):
        log = os.path.join(self.dir, "busy.log")
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            run = self.start(["-p", str(port), "-i", "127.0.0.1", "-r", self.root, "-l", log])
            self.expect_box(run, "Critical", BIND_FAILED, whole=True)
            self.assertEqual(run.wait(), 255, "exit status -1")
        lines = read_file_text(log).split("\r\n")
        self.assertIn("Critical: " + BIND_FAILED, lines)
        self.assertEqual(lines[-2:], ["--- %s terminated cleanly ---" % harness.SERVER_STRING, ""])


    # The clean stops: each ends the program with its stop line, the termination line and status 0.

    def start_serving(self, name):
        with open(os.path.join(self.root, "a.txt"), "wb") as f:
            f.write(b"alpha\n")
        log = os.path.join(self.dir, name + ".log")
        port = free_port()
        run = self.start(["-p", str(port), "-i", "127.0.0.1", "-r", self.root, "-l", log])
        text = wait_for(lambda: read_file_text(log), lambda t: "--- Listening on port" in t)
        self.assertIn("--- Listening on port %d ---" % port, text)
        r = get(port, "/a.txt")
        self.assertEqual((r.status, r.body), (200, b"alpha\n"))
        return run, log, port

    def expect_clean_stop(self, run, log, stop_line):
        self.assertEqual(run.wait(), 0, "status 0 after a clean stop")
        lines = read_file_text(log).split("\r\n")
        self.assertEqual(lines[-3:], [stop_line, "--- %s terminated cleanly ---" % harness.SERVER_STRING, ""],
                         lines)
        self.assertEqual(sum(" 200 OK : text/plain" in l for l in lines), 1, "the request's record")

    def test_taskkill_without_force_stops_it_cleanly(self):
        run, log, _ = self.start_serving("taskkill")
        p = subprocess.run(PREFIX + ["taskkill", "/IM", "quarrydockw.exe"], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.expect_clean_stop(run, log, "Caught WM_CLOSE")

    def test_stop_from_the_icon_menu_stops_it_cleanly(self):
        run, log, _ = self.start_serving("stop")
        self.assertEqual(window_probe("stop")[0], 0, "the program's window takes the menu's command")
        self.expect_clean_stop(run, log, "Caught Stop from the notification icon's menu")

    def test_end_of_the_session_stops_it_cleanly(self):
        run, log, _ = self.start_serving("session")
        status, _ = window_probe("endsession")
        self.assertEqual(status, 0, "the program agrees to the end of the session")
        self.expect_clean_stop(run, log, "Caught WM_ENDSESSION")

    def test_a_second_stop_request_writes_no_second_line(self):
        run, log, _ = self.start_serving("twice")
        self.assertEqual(window_probe("stop")[0], 0)
        # The window may already be gone when the second request comes: either way, one line.
        window_probe("close", timeout=1)
        self.expect_clean_stop(run, log, "Caught Stop from the notification icon's menu")
        self.assertEqual(read_file_text(log).count("Caught "), 1)

    def test_tip_of_a_long_folder_is_cut_to_the_tip_s_127_characters(self):
        self.root = os.path.join(self.dir, "long-" + "f" * 150)
        os.makedirs(self.root)
        run, log, port = self.start_serving("long")
        status, title = window_probe("title")
        self.assertEqual(status, 0)
        whole = "Quarrydock on port %d: Z:%s" % (port, self.root.replace("/", "\\"))
        self.assertGreater(len(whole), 127)
        self.assertEqual(title, whole[:127])
        self.assertEqual(window_probe("stop")[0], 0)
        self.expect_clean_stop(run, log, "Caught Stop from the notification icon's menu")

    def test_open_the_log_shows_the_log_file(self):
        run, log, _ = self.start_serving("shown")
        self.assertEqual(window_probe("openlog")[0], 0)
        # Wine has no program for .log files, so the program falls back to Notepad, which Windows
        # also names for them; its window is titled with the file's name.
        title = re.escape(os.path.basename(log)) + " - Notepad"
        deadline = time.monotonic() + LISTEN_TIMEOUT
        shown = windows_titled(title)
        while not shown and time.monotonic() < deadline:
            time.sleep(0.1)
            shown = windows_titled(title)
        self.assertTrue(shown, "a Notepad window shows the log")
        subprocess.run(PREFIX + ["taskkill", "/IM", "notepad.exe"], capture_output=True, timeout=60)
        self.assertEqual(window_probe("stop")[0], 0)
        self.expect_clean_stop(run, log, "Caught Stop from the notification icon's menu")

    def test_icon_tip_names_port_and_folder_and_its_menu_stops_it(self):
        run, log, port = self.start_serving("menu")
        status, title = window_probe("title")
        self.assertEqual(status, 0)
        self.assertEqual(title, "Quarrydock on port %d: Z:%s" % (port, self.root.replace("/", "\\")))
        # Wine shows the icons of the notification area in a window of its own, when there is no
        # desktop's panel to hold them; the first icon sits at its left.
        deadline = time.monotonic() + LISTEN_TIMEOUT
        trays = windows_titled("Wine System Tray")
        while not trays and time.monotonic() < deadline:
            time.sleep(0.1)
            trays = windows_titled("Wine System Tray")
        self.assertTrue(trays, "the icon is shown in the notification area")
        x, y, width, height = window_geometry(trays[0])
        before = set(visible_windows())
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + 12), str(y + height - 12), "click", "3"],
                       capture_output=True, timeout=20)
        status, items = window_probe("menushown")
        self.assertEqual(status, 0, "a right-click on the icon opens its menu")
        # Windows lets another process read a menu's items; Wine does not, and the probe then reads
        # none: the picture below shows them.
        if items:
            self.assertEqual(items.splitlines(), ["Open in browser", "Open the log", "", "Stop"])
        if SCREENSHOT_DIR:
            os.makedirs(SCREENSHOT_DIR, exist_ok=True)
            shot = os.path.join(SCREENSHOT_DIR, "notification-icon-menu.png")
            p = subprocess.run(["import", "-window", "root", shot], capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertGreater(os.path.getsize(shot), 0)
            print("the icon's menu: %s" % shot)
        # The menu is the window that the right-click brought up; "Stop" is its last item, at its
        # bottom: a click there stops the server as a person would.
        menus = [w for w in visible_windows() if w not in before]
        self.assertEqual(len(menus), 1, "one menu window appeared")
        x, y, width, height = window_geometry(menus[0])
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + width // 3), str(y + height - 8), "click", "1"],
                       capture_output=True, timeout=20)
        self.expect_clean_stop(run, log, "Caught Stop from the notification icon's menu")


if __name__ == "__main__":
    unittest.main()
