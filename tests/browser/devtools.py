"""A headless Chromium driven over the DevTools protocol through a pipe, with Python's standard
library alone.

With --remote-debugging-pipe the browser reads commands from its descriptor 3 and writes answers
and events to its descriptor 4, each message a JSON text ended by a NUL byte: no port, no
websocket. Every wait here is bounded.
"""
import fcntl
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

# Places where Debian's package puts the browser; the program itself comes before the launcher
# script, whose start-up checks only print noise here.
CANDIDATES = ["/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"]

START_TIMEOUT = 30.0
COMMAND_TIMEOUT = 20.0
CLOSE_TIMEOUT = 10.0


def find_chromium():
    """The browser program: $QD_CHROMIUM when set, else Debian's; None when there is none."""
    wanted = os.environ.get("QD_CHROMIUM")
    if wanted:
        return wanted if os.access(wanted, os.X_OK) else None
    for path in CANDIDATES:
        if os.access(path, os.X_OK):
            return path
    return shutil.which("chromium")


class DevToolsError(AssertionError):
    pass


class Browser:
    """One headless browser with a fresh profile; send() runs a command, events are kept."""

    def __init__(self, program, log_dir):
        self.program = program
        self.profile = tempfile.mkdtemp(prefix="qd-chromium-", dir=log_dir)
        self.stderr_path = os.path.join(log_dir, "chromium.stderr")
        self.proc = None
        self._next_id = 0
        self._answers = {}
        self._events = []
        self._cond = threading.Condition()
        self._closed = False

    def start(self):
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()
        args = [
            self.program,
            "--headless",
            # Containers often lack the namespaces the sandbox needs, and root cannot use it at all;
            # the browser loads nothing but this test's own pages.
            "--no-sandbox",
            "--remote-debugging-pipe",
            "--user-data-dir=" + self.profile,
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-extensions",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-default-apps",
            "--disable-breakpad",
            "--metrics-recording-only",
            "--no-proxy-server",
            # No name is ever looked up: the browser may reach loopback only.
            "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--mute-audio",
            "--autoplay-policy=no-user-gesture-required",
            "about:blank",
        ]
        stderr = open(self.stderr_path, "wb")

        def child_descriptors():
            # The pipe ends become descriptors 3 and 4 of the browser, by way of free numbers above
            # them, since either end may itself be 3 or 4. The program's other descriptors are not
            # inheritable, so the child keeps only these and its standard streams.
            high_r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            high_w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)
            os.close(high_r)
            os.close(high_w)

        try:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr,
                                         preexec_fn=child_descriptors, start_new_session=True,
                                         close_fds=False)
        finally:
            stderr.close()
            os.close(to_browser_r)
            os.close(from_browser_w)
        self._write = os.fdopen(to_browser_w, "wb", buffering=0)
        self._read = os.fdopen(from_browser_r, "rb", buffering=0)
        self._reader = threading.Thread(target=self._pump, daemon=True)
        self._reader.start()
        self.send("Browser.getVersion", timeout=START_TIMEOUT)
        return self

    def _pump(self):
        pending = b""
        while True:
            try:
                chunk = self._read.read(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                break
            pending += chunk
            *messages, pending = pending.split(b"\0")
            with self._cond:
                for raw in messages:
                    message = json.loads(raw)
                    if "id" in message:
                        self._answers[message["id"]] = message
                    else:
                        self._events.append(message)
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def stderr_tail(self, size=3000):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-size:]
        except OSError:
            return ""

    def send(self, method, params=None, session=None, timeout=COMMAND_TIMEOUT):
        """Runs one command and returns its result; a protocol error or a time-out raises."""
        with self._cond:
            self._next_id += 1
            ident = self._next_id
        message = {"id": ident, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        self._write.write(json.dumps(message).encode("utf-8") + b"\0")
        deadline = time.monotonic() + timeout
        with self._cond:
            while ident not in self._answers:
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise DevToolsError("no answer to %s within %s s (browser %s); its stderr ends: %s"
                                        % (method, timeout, "gone" if self._closed else "running",
                                           self.stderr_tail()))
                self._cond.wait(left)
            answer = self._answers.pop(ident)
        if "error" in answer:
            raise DevToolsError("%s failed: %s" % (method, answer["error"]))
        return answer.get("result", {})

    def events(self, session=None, method=None):
        """The events seen so far (of one session and method, when given), oldest first."""
        with self._cond:
            return [e for e in self._events
                    if (session is None or e.get("sessionId") == session)
                    and (method is None or e["method"] == method)]

    def clear_events(self):
        with self._cond:
            self._events.clear()

    def wait_event(self, predicate, timeout):
        """Waits until some event satisfies predicate; returns it, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self._events:
                    if predicate(e):
                        return e
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    return None
                self._cond.wait(left)

    def new_page(self):
        """Opens a blank tab; returns the session that drives it."""
        target = self.send("Target.createTarget", {"url": "about:blank"})["targetId"]
        return self.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

    def close(self):
        if self.proc is None:
            return
        try:
            if self.proc.poll() is None and not self._closed:
                try:
                    self.send("Browser.close", timeout=CLOSE_TIMEOUT)
                except DevToolsError:
                    pass
            try:
                self.proc.wait(CLOSE_TIMEOUT)
            except subprocess.TimeoutExpired:
                # The browser's helpers share the session it was started in.
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(CLOSE_TIMEOUT)
        finally:
            for f in (self._write, self._read):
                try:
                    f.close()
                except OSError:
                    pass
            self.proc = None
            shutil.rmtree(self.profile, ignore_errors=True)
