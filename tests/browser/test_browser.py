#!/usr/bin/env python3
"""A real browser against the real server: headless Chromium, driven over the DevTools protocol,
loads pages from the server on a free loopback port.

    test_browser.py --program build/quarrydock [unittest options and test names]

The page uses a stylesheet, a classic script, module scripts (.mjs, and .js with type=module,
which imports a .mjs), an SVG image, fetch() of JSON, WebAssembly.instantiateStreaming of a .wasm,
and a video that seeks through a byte-range request. The page reports its own verdicts; the
protocol's records of the page's requests, answers and console messages show what the browser
refused and why. A listing of files with odd names is then followed link by link, by clicking each
link, and every link must give its file's bytes.

With no Chromium installed the test is skipped (exit status 77) for a user who is not root, and
fails for root, for whom the test script installs it.
"""
import argparse
import base64
import os
import re
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "blackbox"))

import devtools  # noqa: E402
import webroot  # noqa: E402

SKIPPED = 77
LOAD_TIMEOUT = 10.0                                     # one page's load event
RUN_TIMEOUT = 120.0                                     # every page load of the whole run
REPORT_TIMEOUT = webroot.PAGE_CHECK_MS / 1000.0 + 10.0  # the page's checks give up before this
RECORD_TIMEOUT = 5.0                                    # the protocol's records of answers already seen

# Set up once for the whole module: the server, the browser and the page's first load.
state = {}


def base_url():
    return "http://127.0.0.1:%d" % state["server"].port


def url_path(url):
    """The path of a URL of the server's, percent-decoded."""
    return urllib.parse.unquote(urllib.parse.urlsplit(url).path)


class Page:
    """One tab, with the protocol's domains that report requests, answers and messages on."""

    def __init__(self, browser):
        self.browser = browser
        self.session = browser.new_page()
        for domain in ("Page", "Network", "Runtime", "Log"):
            self.send(domain + ".enable")

    def send(self, method, params=None, timeout=devtools.COMMAND_TIMEOUT):
        return self.browser.send(method, params, self.session, timeout)

    def evaluate(self, expression, timeout=devtools.COMMAND_TIMEOUT, await_promise=False):
        answer = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": await_promise, "userGesture": True},
                           timeout=timeout)
        if "exceptionDetails" in answer:
            raise AssertionError("the page threw on %s: %s" % (expression, answer["exceptionDetails"]))
        return answer["result"].get("value")

    def load(self, start, what):
        """Starts a navigation with start() and waits for its load event; returns the page's URL
        and the main frame's document answer: (URL, status, body bytes)."""
        left = state["deadline"] - time.monotonic()
        if left <= 0:
            raise AssertionError("%s: not tried, the run's %s s for page loads are over" % (what, RUN_TIMEOUT))
        self.browser.clear_events()
        start()
        timeout = min(LOAD_TIMEOUT, left)
        loaded = self.browser.wait_event(
            lambda e: e.get("sessionId") == self.session and e["method"] == "Page.loadEventFired",
            timeout)
        if loaded is None:
            raise AssertionError("%s: no page loaded within %.1f s" % (what, timeout))
        documents = [e["params"] for e in self.browser.events(self.session, "Network.responseReceived")
                     if e["params"]["type"] == "Document"]
        if not documents:
            raise AssertionError("%s: a page loaded but no document was received" % what)
        answer = documents[-1]
        body = self.send("Network.getResponseBody", {"requestId": answer["requestId"]})
        data = (base64.b64decode(body["body"]) if body["base64Encoded"] else body["body"].encode("utf-8"))
        # The page's own address: unlike the answer's, it keeps a fragment.
        return self.evaluate("location.href"), answer["response"]["status"], data

    def navigate(self, url):
        return self.load(lambda: self.send("Page.navigate", {"url": url}), url)

    def click(self, index, what):
        return self.load(lambda: self.evaluate("document.querySelectorAll('a')[%d].click()" % index),
                         "the link " + what)


class Traffic:
    """The requests of one page load as the protocol saw them, by request id."""

    def __init__(self, events):
        self.requests = {}
        self.messages = []
        for e in events:
            p = e["params"]
            method = e["method"]
            if method == "Network.requestWillBeSent":
                r = self.requests.setdefault(p["requestId"], {"answers": []})
                r.update(url=p["request"]["url"], type=p.get("type"), headers=p["request"]["headers"])
            elif method == "Network.responseReceived":
                self.requests.setdefault(p["requestId"], {"answers": []})["answers"].append(p["response"])
            elif method == "Network.loadingFailed":
                self.requests.setdefault(p["requestId"], {"answers": []})["failed"] = p
            elif method == "Log.entryAdded" and p["entry"]["level"] in ("error", "warning"):
                self.messages.append("%s (%s)" % (p["entry"]["text"], p["entry"].get("url", "")))
            elif method == "Runtime.consoleAPICalled" and p["type"] in ("error", "warning", "assert"):
                self.messages.append(" ".join(str(a.get("value", a.get("description", ""))) for a in p["args"]))
            elif method == "Runtime.exceptionThrown":
                d = p["exceptionDetails"]
                self.messages.append("exception: %s %s" % (d.get("text", ""),
                                                           d.get("exception", {}).get("description", "")))

    def of(self, path):
        """The requests for one path of the server, oldest first."""
        return [r for r in self.requests.values() if "url" in r and url_path(r["url"]) == path]

    def about(self, path):
        """All that was seen of one path: its requests and the messages that name it, as text."""
        lines = []
        for r in self.of(path):
            answers = ["%s %s (type %r)" % (a["status"], a.get("statusText", ""), header(a, "Content-Type"))
                       for a in r["answers"]]
            failed = r.get("failed")
            lines.append("%s %s: answered %s%s" % (
                r.get("type"), path, ", ".join(answers) or "nothing",
                "; failed: %s %s" % (failed.get("errorText"), failed.get("blockedReason") or "") if failed else ""))
        name = path.rsplit("/", 1)[-1]
        lines += ["message: " + m for m in self.messages if name and name in m]
        return "\n    ".join(lines) or "no request for %s was seen" % path


def header(response, name):
    for key, value in response.get("headers", {}).items():
        if key.lower() == name.lower():
            return value
    return None


def refusal(request):
    """Why the browser dropped a request, or None. A media request cancelled by the player itself
    (when it seeks, it drops the fetch it no longer needs) is no refusal."""
    failed = request.get("failed")
    if failed is None:
        return None
    if failed.get("canceled") and request.get("type") == "Media":
        return None
    return "%s %s" % (failed.get("errorText"), failed.get("blockedReason") or "")


def setUpModule():
    # The harness takes the program from the environment when it is first imported: main() sets it.
    import harness
    state["harness"] = harness
    server = harness.Server()
    state["server"] = server
    for relpath, data in webroot.site_files().items():
        server.write(relpath, data)
    server.start()
    state["deadline"] = time.monotonic() + RUN_TIMEOUT
    browser = devtools.Browser(state["program"], server.dir)
    state["browser"] = browser
    try:
        browser.start()
        page = Page(browser)
        state["page"] = page
        page.navigate(base_url() + "/")
        state["report"] = page.evaluate("window.report", timeout=REPORT_TIMEOUT, await_promise=True)
        # The page's verdicts may come before the protocol's records of the answers they rest on.
        for path, _, _ in webroot.RESOURCES:
            browser.wait_event(lambda e: e["method"] == "Network.responseReceived"
                               and url_path(e["params"]["response"]["url"]) == path, RECORD_TIMEOUT)
        state["traffic"] = Traffic(browser.events(page.session))
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    browser = state.pop("browser", None)
    server = state.pop("server", None)
    try:
        if browser is not None:
            browser.close()
    finally:
        if server is not None:
            server.__exit__(None, None, None)


class PageResources(unittest.TestCase):
    def test_every_check_of_the_page_passes(self):
        report, traffic = state["report"], state["traffic"]
        self.assertEqual(sorted(report), sorted(webroot.CHECKS), "the page's report: %r" % report)
        for name, paths in webroot.CHECKS.items():
            with self.subTest(check=name):
                verdict = report[name]
                self.assertTrue(verdict["ok"], "%s: %s\n    %s" % (
                    name, verdict["detail"], "\n    ".join(traffic.about(p) for p in paths)))

    def test_every_resource_is_answered_with_its_status_and_type(self):
        traffic = state["traffic"]
        for path, status, content_type in webroot.RESOURCES:
            with self.subTest(path=path):
                requests = traffic.of(path)
                self.assertTrue(requests, "the browser never asked for %s" % path)
                answers = [a for r in requests for a in r["answers"]]
                self.assertTrue(answers, traffic.about(path))
                for a in answers:
                    self.assertEqual((a["status"], header(a, "Content-Type")), (status, content_type),
                                     traffic.about(path))
                for r in requests:
                    self.assertIsNone(refusal(r), traffic.about(path))

    def test_nothing_is_refused(self):
        traffic = state["traffic"]
        # A browser may ask for a site's icon by itself; this site has none.
        requests = [r for r in traffic.requests.values() if not r.get("url", "").endswith("/favicon.ico")]
        refused = ["%s: %s" % (r.get("url"), refusal(r)) for r in requests if refusal(r)]
        self.assertEqual(refused, [])
        messages = [m for m in traffic.messages if "favicon.ico" not in m]
        self.assertEqual(messages, [], "the browser's console")


class VideoSeek(unittest.TestCase):
    def test_the_seek_is_fetched_by_a_byte_range(self):
        traffic, server = state["traffic"], state["server"]
        self.assertTrue(state["report"]["video seek"]["ok"], traffic.about("/clip.webm"))
        # The first fetch starts at 0 and the index is at the front, so a range that starts past the
        # first second's frame, up to the target's, is the seek's.
        low, high = webroot.VIDEO_CLUSTERS[1], webroot.VIDEO_CLUSTERS[webroot.VIDEO_SEEK_TO]
        size = len(webroot.VIDEO)
        seeks = []
        for r in traffic.of("/clip.webm"):
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", header(r, "Range") or "")
            if m and low <= int(m.group(1)) <= high:
                last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                seeks.append((r, "bytes %s-%d/%d" % (m.group(1), last, size)))
        self.assertTrue(seeks, "no range request that starts from byte %d to %d:\n    %s"
                        % (low, high, traffic.about("/clip.webm")))
        for r, content_range in seeks:
            self.assertEqual([(a["status"], header(a, "Content-Range")) for a in r["answers"]],
                             [(206, content_range)], traffic.about("/clip.webm"))
        # The log shows the first fetch and the seek's as partial answers.
        records = [state["harness"].parse_access_record(l) for l in server.access_lines()]
        codes = [r["code"] for r in records if r and r["info"] == " /clip.webm ;"]
        self.assertGreaterEqual(codes.count("206"), 2, "the log's records of /clip.webm: %r" % codes)


class OddNames(unittest.TestCase):
    """Every link of a listing, clicked in the browser, gives what it names."""

    def follow_every_link(self, folder, expected):
        """folder: the listing's path; expected: {link text: (path, status, bytes or None, title or None)}."""
        page = state["page"]
        listing = base_url() + urllib.parse.quote(folder)
        _, status, _ = page.navigate(listing)
        self.assertEqual(status, 201)
        self.assertEqual(page.evaluate("document.title"), "Index of " + folder)
        texts = page.evaluate("Array.from(document.querySelectorAll('a'), a => a.textContent)")
        self.assertEqual(sorted(texts), sorted(expected), "the links of %s" % folder)
        for index, text in enumerate(texts):
            with self.subTest(folder=folder, link=text):
                path, status, data, title = expected[text]
                if index > 0:
                    page.navigate(listing)
                url, got_status, got = page.click(index, "%r of %s" % (text, folder))
                split = urllib.parse.urlsplit(url)
                self.assertEqual((url_path(url), split.query, split.fragment), (path, "", ""),
                                 "the link %r led to %s" % (text, url))
                self.assertEqual(got_status, status)
                if data is not None:
                    self.assertEqual(got, data)
                if title is not None:
                    self.assertEqual(page.evaluate("document.title"), title)

    def test_every_link_of_a_folder_of_odd_names(self):
        folder = "/" + webroot.ODD_FOLDER + "/"
        sub = folder + webroot.ODD_SUBFOLDER + "/"
        expected = {"../": ("/", 200, webroot.site_files()["index.html"], None),
                    webroot.ODD_SUBFOLDER + "/": (sub, 201, None, "Index of " + sub)}
        for name in webroot.ODD_FILES:
            expected[name] = (folder + name, 200, webroot.file_bytes(folder[1:] + name), None)
        self.follow_every_link(folder, expected)

    def test_every_link_of_a_folder_inside_it(self):
        folder = "/" + webroot.ODD_FOLDER + "/"
        sub = folder + webroot.ODD_SUBFOLDER + "/"
        inner = sub + webroot.ODD_INNER_FILE
        self.follow_every_link(sub, {
            "../": (folder, 201, None, "Index of " + folder),
            webroot.ODD_INNER_FILE: (inner, 200, webroot.file_bytes(inner[1:]), None),
        })


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the server program to test")
    args, rest = parser.parse_known_args()
    os.environ["QD_PROGRAM"] = os.path.abspath(args.program)
    os.environ["QD_PREFIX"] = ""
    chromium = devtools.find_chromium()
    if chromium is None:
        if os.geteuid() == 0:
            print("FAILED: no Chromium is installed (Debian's package chromium); as root the test "
                  "script installs it, so it must be there", file=sys.stderr)
            return 1
        print("SKIPPED: the browser test needs Chromium (Debian's package chromium); install it as "
              "root: apt-get install chromium")
        return SKIPPED
    state["program"] = chromium
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
