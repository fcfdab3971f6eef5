"""The log: banner, listening line, access records, stop lines, appending, the fallback to
standard output, logging off, the listener's failures, and the escaping of request text."""
import calendar
import os
import re
import signal
import socket
import tempfile
import threading
import time
import unittest

import harness
from harness import (LINE_ENDINGS, SERVER_STRING, STAMP, Server, console_text, exchange, parse_response,
                     request_bytes, stamp_of)

STARTING = "--- %s starting ---" % SERVER_STRING
TERMINATED = "--- %s terminated cleanly ---" % SERVER_STRING
# A whole access record: stamp, peer, detail, code, reason, subject.
RECORD = re.compile(r'^(%s) : "127\.0\.0\.1:(\d+)"(.*) (\d{3}) ([A-Za-z ]+) : (.*)$' % STAMP)
WARNING = 'Warning: Failed to open logfile "%s", printing logs to stdout.'


def records_of(srv, port, count=1):
    """Waits for count lines of the log that name the client port; returns them."""
    tag = '"127.0.0.1:%d"' % port
    lines = srv.wait_for_log(lambda ls: sum(tag in l for l in ls) >= count)
    return [l for l in lines if tag in l]


class Banner(unittest.TestCase):
    def check_banner(self, lines):
        self.assertEqual(lines[0], STARTING)
        self.assertRegex(lines[1], r"^--- \S.*$", "description")
        self.assertNotRegex(lines[1], r"^--- (E-Mail:|Listening)")
        self.assertRegex(lines[2], r"^--- \S.*$", "copyright notice")
        self.assertNotRegex(lines[2], r"^--- (E-Mail:|Listening)")
        self.assertRegex(lines[3], r"^--- E-Mail: \S+$")

    def test_banner_and_listening_line_in_the_log_and_on_stdout(self):
        with Server() as srv:
            self.assertEqual(srv.stop(), 0)
            lines = srv.log_lines()
            self.assertEqual(len(lines), 7, lines)
            self.check_banner(lines)
            self.assertEqual(lines[4], "--- Listening on port %d ---" % srv.port)
            self.assertEqual(lines[5:], ["Caught signal SIGINT", TERMINATED])
            self.assertEqual(srv.stdout_text().splitlines(), lines, "every message is echoed")
            self.assertEqual(console_text(bytes(srv.err)), "")


class AccessRecords(unittest.TestCase):
    def test_record_format(self):
        # label, request line, what follows the peer in the record
        rows = [
            ("file with an escaped blank and a query", b"GET /a%20b.txt?x=1 HTTP/1.1",
             " /a b.txt ; 200 OK : text/plain"),
            ("default document", b"GET /docs/ HTTP/1.1", " /docs/[index.html] ; 200 OK : text/html"),
            ("listing", b"GET /sub/ HTTP/1.1", " /sub/ ; 201 Created : text/html"),
            ("missing file", b"HEAD /missing.txt HTTP/1.0", " /missing.txt ; 404 Not Found : "),
            ("per cent signs are written unchanged", b"GET /100%25%25s%25d%25n HTTP/1.1",
             " /100%%s%d%n ; 404 Not Found : "),
            ("unsafe path", b"GET /../secret HTTP/1.1", " /../secret ; 403 Forbidden : "),
            ("empty target", b"GET  / HTTP/1.1", " 400 Bad Request : "),
            ("options", b"OPTIONS * HTTP/1.1", " 200 OK : OPTIONS"),
            ("unknown method shows the request line", b"POST /form HTTP/1.1",
             " 501 Not Implemented : POST /form HTTP/1.1"),
            ("valid UTF-8 is not escaped", b"GET /caf%C3%A9.txt HTTP/1.1",
             " /caf\u00e9.txt ; 200 OK : text/plain"),
        ]
        with Server() as srv:
            srv.write("a b.txt", b"ab")
            srv.write("docs/index.html", b"<p>i</p>")
            srv.write("caf\u00e9.txt", b"c")
            srv.mkdir("sub")
            for label, line, detail in rows:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(label, eol=eol_name):
                        raw, port = exchange(srv, line + eol + eol)
                        parse_response(raw)
                        recs = records_of(srv, port)
                        self.assertEqual(len(recs), 1, recs)
                        self.assertRegex(recs[0], RECORD)
                        # The stamp has a fixed width of 24 characters.
                        self.assertEqual(recs[0][24:], ' : "127.0.0.1:%d"%s' % (port, detail))

    def test_time_stamp_is_local_time_on_the_24_hour_clock(self):
        with Server() as srv:
            srv.write("a.txt", b"a")
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(eol=eol_name):
                    self.check_stamp(srv, eol)

    def check_stamp(self, srv, eol):
        raw, port = exchange(srv, request_bytes("GET", "/a.txt", eol=eol))
        r = parse_response(raw)
        rec = records_of(srv, port)[0]
        m = RECORD.match(rec)
        self.assertIsNotNone(m, rec)
        stamp = m.group(1)
        hour = int(stamp.split(" ")[3][:2])
        self.assertIn(hour, range(0, 24))
        # The record and the Date header come from the same instant.
        instant = calendar.timegm(time.strptime(r.header("Date"), "%a, %d %b %Y %H:%M:%S GMT"))
        self.assertEqual(hour, time.localtime(instant).tm_hour)
        self.assertEqual(stamp, stamp_of(instant))
        self.assertLess(abs(instant - time.time()), 120, "the server's clock is the system clock")

    def test_time_stamp_in_the_afternoon_and_at_midnight(self):
        """Chooses a time zone in which it is now 13, 22, 0 or 23 o'clock, so the 24-hour clock shows."""
        saved = os.environ.get("TZ")
        for local_hour, shown in [(13, "13"), (22, "22"), (0, "00"), (23, "23")]:
            with self.subTest(local_hour=local_hour):
                east = (local_hour - time.gmtime().tm_hour) % 24
                if east > 12:
                    east -= 24
                # POSIX zones count west of Greenwich as positive.
                os.environ["TZ"] = "QDT%+d" % -east
                time.tzset()
                try:
                    with Server() as srv:
                        srv.write("a.txt", b"a")
                        for eol_name, eol in LINE_ENDINGS:
                            with self.subTest(eol=eol_name):
                                self.check_stamp(srv, eol)
                                rec = srv.access_lines()[-1]
                                # Within the hour unless the hour turned meanwhile.
                                self.assertIn(rec.split(" ")[3][:2],
                                              [shown, "%02d" % ((local_hour + 1) % 24)])
                finally:
                    if saved is None:
                        os.environ.pop("TZ", None)
                    else:
                        os.environ["TZ"] = saved
                    time.tzset()

    def test_long_text_is_cut_and_the_record_keeps_its_status_reason_and_type(self):
        deep = "/".join(["d%d" % i + "x" * 188 for i in range(5)]) + "/f.txt"
        # label, request line, status, the record's end, what the kept part is made of
        rows = [
            ("2000 plain characters", b"GET /" + b"a" * 1999 + b" HTTP/1.1", 404, " 404 Not Found : ",
             "/" + "a" * 1999),
            ("600 escaped control bytes", b"GET /" + b"%01" * 600 + b" HTTP/1.1", 404, " 404 Not Found : ",
             "/" + "\\x01" * 600),
            ("1000 two-byte characters", b"GET /" + "\u00e9".encode() * 1000 + b" HTTP/1.1", 404,
             " 404 Not Found : ", "/" + "\u00e9" * 1000),
            # The path with the document's name stays within the path buffer's 1023 bytes.
            ("dot segments to the root's default document", b"GET /" + b"./" * 500 + b" HTTP/1.1", 200,
             " 200 OK : text/html", "/" + "./" * 500 + "[index.html] ;"),
            ("a deep path to a file", b"GET /" + deep.encode() + b" HTTP/1.1", 200, " 200 OK : text/plain",
             "/" + deep),
        ]
        with Server() as srv:
            srv.write("index.html", b"<p>home</p>")
            srv.write(deep, b"deep")
            for label, line, status, end, shown in rows:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(label, eol=eol_name):
                        raw, port = exchange(srv, line + eol + eol)
                        self.assertEqual(parse_response(raw).status, status)
                        recs = records_of(srv, port)
                        self.assertEqual(len(recs), 1)
                        rec = recs[0]
                        self.assertRegex(rec[:24], "^" + STAMP + "$")
                        self.assertTrue(rec.endswith("..." + end), rec[-80:])
                        self.assertLessEqual(len(rec.encode()), 1023, "a log line holds 1023 bytes")
                        self.assertGreaterEqual(len(rec.encode()), 1015, "the cut keeps what fits")
                        kept = rec[:-len("..." + end)]
                        start = '%s : "127.0.0.1:%d" ' % (rec[:24], port)
                        self.assertTrue(kept.startswith(start), kept[:80])
                        self.assertTrue(shown.startswith(kept[len(start):]), "a prefix of the target, cut "
                                        "between whole characters and escapes: ...%s" % kept[-40:])
                        # The next request still gets a whole line of its own.
                        raw, port = exchange(srv, request_bytes("OPTIONS", "*", eol=eol))
                        after = records_of(srv, port)
                        self.assertEqual(len(after), 1)
                        self.assertRegex(after[0], r'^%s : "127\.0\.0\.1:%d" 200 OK : OPTIONS$' % (STAMP, port))
            self.assertEqual(srv.stop(), 0)
            records = srv.log_lines()[5:-2]
            self.assertEqual(len(records), 2 * 2 * len(rows), "one line per response, nothing more")
            for line in records:
                self.assertRegex(line, r'^%s : "127\.0\.0\.1:\d+" ' % STAMP)

    def test_long_request_line_of_a_refused_method_is_cut_after_the_status(self):
        rows = [
            ("plain", b"POST /" + b"b" * 2000, "POST /" + "b" * 2000),
            ("escaped bytes", b"FOO /" + b"\xc2\x85" * 600, "FOO /" + "\\xC2\\x85" * 600),
        ]
        with Server() as srv:
            for label, line, shown in rows:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(label, eol=eol_name):
                        raw, port = exchange(srv, line + b" HTTP/1.1" + eol + eol)
                        self.assertEqual(parse_response(raw).status, 501)
                        rec = records_of(srv, port)[0]
                        start = '%s : "127.0.0.1:%d" 501 Not Implemented : ' % (rec[:24], port)
                        self.assertTrue(rec.startswith(start), rec[:80])
                        self.assertTrue(rec.endswith("..."), rec[-40:])
                        self.assertLessEqual(len(rec.encode()), 1023)
                        self.assertGreaterEqual(len(rec.encode()), 1015)
                        self.assertTrue(shown.startswith(rec[len(start):-3]), rec[-40:])

    def test_many_concurrent_requests_give_one_whole_line_each(self):
        threads, per_thread = 32, 10
        with Server() as srv:
            for t in range(threads):
                for i in range(per_thread):
                    srv.write("c/t%02d-%02d.txt" % (t, i), b"%d.%d" % (t, i))
            seen = {}
            errors = []
            lock = threading.Lock()

            def client(t):
                try:
                    for i in range(per_thread):
                        _, eol = LINE_ENDINGS[i % 2]
                        path = "/c/t%02d-%02d.txt" % (t, i)
                        raw, port = exchange(srv, request_bytes("GET", path, eol=eol))
                        r = parse_response(raw)
                        if (r.status, r.body) != (200, b"%d.%d" % (t, i)):
                            raise AssertionError("%s: %r" % (path, r))
                        with lock:
                            seen[path] = port
                except Exception as e:  # reported below
                    with lock:
                        errors.append(repr(e))

            workers = [threading.Thread(target=client, args=(t,)) for t in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join(120)
            self.assertFalse(any(w.is_alive() for w in workers), "clients did not finish")
            self.assertEqual(errors, [])
            total = threads * per_thread
            srv.wait_for_log(lambda ls: len(ls) >= 5 + total)
            self.assertEqual(srv.stop(), 0)
            lines = srv.log_lines()
            self.assertEqual(len(lines), 5 + total + 2, "banner, listening, records, stop lines")
            records = lines[5:-2]
            logged = {}
            for line in records:
                m = RECORD.match(line)
                self.assertIsNotNone(m, line)
                self.assertEqual(m.group(4, 5, 6), ("200", "OK", "text/plain"), line)
                detail = re.fullmatch(r" (/c/t\d\d-\d\d\.txt) ;", m.group(3))
                self.assertIsNotNone(detail, line)
                self.assertNotIn(detail.group(1), logged, "one record per response")
                logged[detail.group(1)] = int(m.group(2))
            self.assertEqual(logged, seen, "each record shows its own client's port")


class RecordsUnderLoad(unittest.TestCase):
    """The stamp is formatted once a second and shared; each record still shows its own second, and
    lines written by many threads at once stay whole, long ones too."""

    def run_clients(self, threads, client):
        errors = []
        lock = threading.Lock()

        def guarded(t):
            try:
                client(t, lock)
            except Exception as e:  # reported below
                with lock:
                    errors.append(repr(e))

        workers = [threading.Thread(target=guarded, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(120)
        self.assertFalse(any(w.is_alive() for w in workers), "clients did not finish")
        self.assertEqual(errors, [])

    def test_each_record_shows_the_second_of_its_response_across_seconds(self):
        seconds = 2.5 if not harness.UNDER_WINE else 4.0
        with Server() as srv:
            dates = {}   # target -> the second its response's Date names; each target is asked once

            def client(t, lock):
                end = time.monotonic() + seconds
                for i in range(2000):
                    if time.monotonic() >= end:
                        break
                    _, eol = LINE_ENDINGS[(t + i) % 2]
                    target = "/m/t%d-%d" % (t, i)
                    before = time.time()
                    raw, _ = exchange(srv, request_bytes("GET", target, eol=eol))
                    after = time.time()
                    r = parse_response(raw)
                    if r.status != 404:
                        raise AssertionError(r.status_line)
                    instant = calendar.timegm(time.strptime(r.header("Date"), "%a, %d %b %Y %H:%M:%S GMT"))
                    # The server's second is the one of the answer; a coarse clock may lag a few ms.
                    if not int(before - 0.05) <= instant <= int(after):
                        raise AssertionError("Date %s outside %.3f..%.3f" % (r.header("Date"), before, after))
                    with lock:
                        dates[target] = instant

            self.run_clients(8, client)
            srv.wait_for_log(lambda ls: sum(RECORD.match(l) is not None for l in ls) >= len(dates))
            per_second = {}
            checked = set()
            for line in srv.log_lines():
                m = RECORD.match(line)
                if m is None:
                    continue
                target = m.group(3)[1:-2]   # " /m/tT-I ;"
                self.assertIn(target, dates, line)
                self.assertNotIn(target, checked, "one record per response")
                checked.add(target)
                instant = dates[target]
                self.assertEqual(m.group(1), stamp_of(instant), "the record and its Date name one second")
                per_second[instant] = per_second.get(instant, 0) + 1
            self.assertEqual(checked, set(dates), "one record per response")
            self.assertGreaterEqual(len(per_second), 2, "the requests spanned the turn of a second")
            self.assertGreaterEqual(max(per_second.values()), 5, "many records fell in one second")

    def test_long_records_from_many_threads_at_once_stay_whole(self):
        threads, per_thread = 16, 8
        with Server() as srv:
            targets = {}   # target -> the client port that asked for it

            def client(t, lock):
                for i in range(per_thread):
                    _, eol = LINE_ENDINGS[i % 2]
                    # Records of 900 bytes and more, longer than any small stream buffer, and short
                    # enough not to be cut.
                    path = "/%02d-%02d-" % (t, i) + "L" * (860 + 4 * t)
                    raw, port = exchange(srv, request_bytes("GET", path, eol=eol))
                    if parse_response(raw).status != 404:
                        raise AssertionError(path[:20])
                    with lock:
                        targets[path] = port

            self.run_clients(threads, client)
            total = threads * per_thread
            srv.wait_for_log(lambda ls: sum(RECORD.match(l) is not None for l in ls) >= total)
            self.assertEqual(srv.stop(), 0)
            lines = srv.log_lines()
            self.assertEqual(len(lines), 5 + total + 2, "banner, listening, records, stop lines")
            seen = {}   # target -> its records
            for line in lines[5:-2]:
                m = RECORD.match(line)
                self.assertIsNotNone(m, line[:80])
                self.assertEqual(m.group(4, 5), ("404", "Not Found"), line[:80])
                self.assertGreater(len(line.encode()), 900)
                target = m.group(3)[1:-2]   # " /TT-II-LLL... ;"
                self.assertIn(target, targets, line[:80])
                self.assertEqual(int(m.group(2)), targets[target], "the record shows its own client's port")
                seen[target] = seen.get(target, 0) + 1
            self.assertEqual(seen, {t: 1 for t in targets}, "one whole record per response")


class ControlBytes(unittest.TestCase):
    """Request text never splits or forges log lines: bytes below 0x20, 0x7F and the backslash show as
    \\xHH."""

    def test_control_bytes_are_escaped_in_the_record(self):
        rows = [
            ("escaped LF in the target", b"GET /a%0Ab.txt HTTP/1.1", r" /a\x0Ab.txt ; 404 Not Found : "),
            ("escaped CR in the target", b"GET /a%0db HTTP/1.1", r" /a\x0Db ; 404 Not Found : "),
            ("escaped CR LF forging a record", b"GET /x%0D%0AMon%20Jan%2001%2001:00:00%202024%20:%20"
             b"%22127.0.0.1:1%22%20/forged%20;%20200%20OK%20:%20text/plain HTTP/1.1",
             r' /x\x0D\x0AMon Jan 01 01:00:00 2024 : "127.0.0.1:1" /forged ; 200 OK : text/plain ;'
             r" 404 Not Found : "),
            ("escaped TAB, ESC and DEL", b"GET /%09%1B%7F HTTP/1.1", r" /\x09\x1B\x7F ; 404 Not Found : "),
            ("an escaped NUL is a bad request", b"GET /a%00b HTTP/1.1", r" /a 400 Bad Request : "),
            ("a raw NUL is a bad request", b"GET /a\x00b HTTP/1.1", r" /a 400 Bad Request : "),
            ("raw control byte in the target", b"GET /a\x01b HTTP/1.1", r" /a\x01b ; 404 Not Found : "),
            ("raw CR inside the line", b"GET /a\rb HTTP/1.1", r" /a\x0Db ; 404 Not Found : "),
            ("raw DEL in the target", b"GET /a\x7fb HTTP/1.1", r" /a\x7Fb ; 404 Not Found : "),
            ("raw TAB in an unknown method line", b"FOO\t/ HTTP/1.1",
             r" 501 Not Implemented : FOO\x09/ HTTP/1.1"),
            ("raw ESC in an unknown method line", b"BAR /\x1b[2J HTTP/1.1",
             r" 501 Not Implemented : BAR /\x1B[2J HTTP/1.1"),
            ("raw CR inside an unknown method line", b"POST /a\rb HTTP/1.1",
             r" 501 Not Implemented : POST /a\x0Db HTTP/1.1"),
            ("a backslash is escaped", b"GET /a\\x41 HTTP/1.1", r" /a\x5Cx41 ; 404 Not Found : "),
            ("a literal backslash-x-0-A is no escaped LF", b"GET /a\\x0A HTTP/1.1",
             r" /a\x5Cx0A ; 404 Not Found : "),
            ("an escaped backslash", b"GET /a%5Cb HTTP/1.1", r" /a\x5Cb ; 404 Not Found : "),
            ("a backslash in an unknown method line", b"FOO \\\\x0A HTTP/1.1",
             r" 501 Not Implemented : FOO \x5C\x5Cx0A HTTP/1.1"),
        ]
        with Server() as srv:
            count = 0
            for label, line, detail in rows:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(label, eol=eol_name):
                        raw, port = exchange(srv, line + eol + eol)
                        parse_response(raw)
                        count += 1
                        lines = srv.wait_for_log(lambda ls: len(ls) >= 5 + count)
                        self.assertEqual(len(lines), 5 + count, "exactly one new line: %r" % lines[-3:])
                        rec = lines[-1]
                        self.assertRegex(rec, RECORD)
                        self.assertEqual(rec[24:], ' : "127.0.0.1:%d"%s' % (port, detail))
            self.assertEqual(srv.stop(), 0)
            with open(srv.log_path, "rb") as f:
                data = f.read()
            self.assertIsNone(re.search(r"[\x00-\x09\x0b-\x1f\x7f]", harness.text(data)),
                              "no raw control byte in the log")


class NonAsciiText(unittest.TestCase):
    """Bytes outside valid UTF-8, the C1 controls, U+2028 and U+2029 show as \\xHH, byte by byte;
    valid UTF-8 names stay readable."""

    def test_invalid_utf8_and_line_breaking_characters_are_escaped(self):
        rows = [
            ("escaped FF", b"GET /a%FFb HTTP/1.1", r" /a\xFFb ; 404 Not Found : "),
            ("raw FF", b"GET /a\xffb HTTP/1.1", r" /a\xFFb ; 404 Not Found : "),
            ("overlong slash", b"GET /a%C0%AFb HTTP/1.1", r" /a\xC0\xAFb ; 404 Not Found : "),
            ("surrogate U+D800", b"GET /%ED%A0%80 HTTP/1.1", r" /\xED\xA0\x80 ; 404 Not Found : "),
            ("above U+10FFFF", b"GET /%F4%90%80%80 HTTP/1.1", r" /\xF4\x90\x80\x80 ; 404 Not Found : "),
            ("sequence cut short", b"GET /%E2%82x HTTP/1.1", r" /\xE2\x82x ; 404 Not Found : "),
            ("stray continuation byte", b"GET /a%80 HTTP/1.1", r" /a\x80 ; 404 Not Found : "),
            ("U+0085 next line", b"GET /a%C2%85b HTTP/1.1", r" /a\xC2\x85b ; 404 Not Found : "),
            ("raw U+0085", b"GET /a\xc2\x85b HTTP/1.1", r" /a\xC2\x85b ; 404 Not Found : "),
            ("U+009B control sequence introducer", b"GET /%C2%9B2J HTTP/1.1", r" /\xC2\x9B2J ; 404 Not Found : "),
            ("U+2028 line separator", b"GET /a%E2%80%A8b HTTP/1.1", r" /a\xE2\x80\xA8b ; 404 Not Found : "),
            ("U+2029 paragraph separator", b"GET /a%E2%80%A9b HTTP/1.1",
             r" /a\xE2\x80\xA9b ; 404 Not Found : "),
            ("U+0085 in an unknown method line", b"FOO /\xc2\x85 HTTP/1.1",
             r" 501 Not Implemented : FOO /\xC2\x85 HTTP/1.1"),
            ("invalid byte in an unknown method line", b"FOO /\xff HTTP/1.1",
             r" 501 Not Implemented : FOO /\xFF HTTP/1.1"),
            ("valid UTF-8 name, escaped", b"GET /%C3%A9t%C3%A9 HTTP/1.1", " /\u00e9t\u00e9 ; 404 Not Found : "),
            ("valid UTF-8 name, raw", "GET /\u00e9t\u00e9 HTTP/1.1".encode(), " /\u00e9t\u00e9 ; 404 Not Found : "),
            ("valid UTF-8 file", b"GET /%C3%A9t%C3%A9.txt HTTP/1.1", " /\u00e9t\u00e9.txt ; 200 OK : text/plain"),
            ("three and four bytes", b"GET /%E2%82%AC%F0%9F%98%80 HTTP/1.1",
             " /\u20ac\U0001F600 ; 404 Not Found : "),
            ("U+00A0 after the C1 controls", b"GET /a%C2%A0b HTTP/1.1", " /a\u00a0b ; 404 Not Found : "),
            ("valid UTF-8 in an unknown method line", "FOO /\u00e9 HTTP/1.1".encode(),
             " 501 Not Implemented : FOO /\u00e9 HTTP/1.1"),
        ]
        with Server() as srv:
            srv.write("\u00e9t\u00e9.txt", b"summer")
            count = 0
            for label, line, detail in rows:
                for eol_name, eol in LINE_ENDINGS:
                    with self.subTest(label, eol=eol_name):
                        raw, port = exchange(srv, line + eol + eol)
                        parse_response(raw)
                        count += 1
                        lines = srv.wait_for_log(lambda ls: len(ls) >= 5 + count)
                        self.assertEqual(len(lines), 5 + count, "exactly one new line: %r" % lines[-3:])
                        rec = lines[-1]
                        self.assertRegex(rec, RECORD)
                        self.assertEqual(rec[24:], ' : "127.0.0.1:%d"%s' % (port, detail))
            self.assertEqual(srv.stop(), 0)
            with open(srv.log_path, "rb") as f:
                data = f.read()
            logged = data.decode("utf-8")  # fails on any byte outside valid UTF-8
            self.assertIsNone(re.search("[\u0080-\u009f\u2028\u2029]", logged),
                              "no C1 control and no line or paragraph separator in the log")


class Stopping(unittest.TestCase):
    def test_stop_signals(self):
        rows = [
            ("SIGINT", signal.SIGINT, "Caught signal SIGINT", None),
            ("SIGTERM", signal.SIGTERM, "Caught signal SIGTERM",
             "Windows delivers no SIGTERM from outside the process"),
            ("SIGQUIT", getattr(signal, "SIGQUIT", None), "Caught signal SIGQUIT",
             "the third stop signal there is SIGBREAK, which cannot be sent from Linux"),
        ]
        for label, sig, line, wine_reason in rows:
            with self.subTest(label):
                if harness.UNDER_WINE and wine_reason:
                    self.skipTest("not under Wine: " + wine_reason)
                with Server() as srv:
                    srv.write("a.txt", b"a")
                    self.assertEqual(srv.get("/a.txt").status, 200)
                    self.assertEqual(srv.stop(sig), 0)
                    lines = srv.log_lines()
                    self.assertEqual(lines[-2:], [line, TERMINATED])
                    self.assertEqual(sum(l.startswith("Caught signal") for l in lines), 1)
                    self.assertEqual(srv.stdout_text().splitlines()[-2:], [line, TERMINATED])

    def test_second_interrupt_is_ignored(self):
        with Server() as srv:
            srv.signal(signal.SIGINT)
            srv.signal(signal.SIGINT)
            self.assertEqual(srv.wait(), 0)
            lines = srv.log_lines()
            self.assertEqual(lines[-2:], ["Caught signal SIGINT", TERMINATED])
            self.assertEqual(lines.count("Caught signal SIGINT"), 1)


class LogFile(unittest.TestCase):
    def test_second_run_appends_to_the_same_log(self):
        with tempfile.TemporaryDirectory(prefix="qd-log-") as d:
            path = os.path.join(d, "shared.log")
            ports = []
            contents = []
            for run in range(2):
                with Server(log=False, extra_args=["-l", path]) as srv:
                    srv.log_path = path
                    srv.write("run.txt", b"%d" % run)
                    self.assertEqual(srv.get("/run.txt").status, 200)
                    self.assertEqual(srv.stop(), 0)
                    ports.append(srv.port)
                    contents.append(srv.log_text())
            first, second = contents
            self.assertTrue(second.startswith(first), "the first run's lines are kept in front")
            for part, port in [(first, ports[0]), (second[len(first):], ports[1])]:
                lines = part.splitlines()
                self.assertEqual(lines[0], STARTING)
                self.assertEqual(lines[4], "--- Listening on port %d ---" % port)
                self.assertRegex(lines[5], RECORD)
                self.assertEqual(lines[6:], ["Caught signal SIGINT", TERMINATED])

    def test_fallback_to_stdout_when_the_log_cannot_be_opened(self):
        srv = Server(log=False)
        path = os.path.join(srv.dir, "no-such-dir", "x.log")
        srv.args += ["-l", path]
        with srv:
            srv.write("a.txt", b"a")
            for eol_name, eol in LINE_ENDINGS:
                with self.subTest(eol=eol_name):
                    self.assertEqual(srv.get("/a.txt", eol=eol).status, 200)
            self.assertEqual(srv.stop(), 0)
            out = srv.stdout_text().splitlines()
            self.assertEqual(out[0], WARNING % path)
            self.assertEqual(out.count(WARNING % path), 1, "the warning comes once")
            messages = [STARTING, "--- Listening on port %d ---" % srv.port,
                        "Caught signal SIGINT", TERMINATED]
            for m in messages:
                self.assertEqual(out.count(m), 1, "the log line alone, no echo of it: %r" % m)
            self.assertEqual(out[1], STARTING)
            self.assertEqual(out[5], "--- Listening on port %d ---" % srv.port)
            records = [l for l in out if RECORD.match(l)]
            self.assertEqual(len(records), 2, "access records are written once each")
            self.assertTrue(all(r.endswith(" /a.txt ; 200 OK : text/plain") for r in records), records)
            self.assertEqual(out[-2:], ["Caught signal SIGINT", TERMINATED])
            self.assertEqual(len(out), 1 + 4 + 1 + 2 + 2, "warning, banner, listening, records, stop lines")
            self.assertFalse(os.path.exists(os.path.dirname(path)))
            self.assertEqual(console_text(bytes(srv.err)), "")

    def test_logging_off(self):
        with Server(log=False, extra_args=["-nl"]) as srv:
            srv.write("a.txt", b"a")
            self.assertEqual(srv.get("/a.txt").status, 200)
            self.assertEqual(srv.stop(), 0)
            self.assertEqual(sorted(os.listdir(srv.dir)), ["root"], "no log file, not even the default")
            self.assertEqual(os.listdir(srv.root), ["a.txt"])
            out = srv.stdout_text().splitlines()
            self.assertEqual(out[0], STARTING)
            self.assertEqual(out[4:], ["--- Listening on port %d ---" % srv.port,
                                       "Caught signal SIGINT", TERMINATED])
            self.assertEqual(console_text(bytes(srv.err)), "")


class LostLines(unittest.TestCase):
    """A line the log cannot write (its disk is full) is counted: one line on standard error at once,
    then at most one a minute with the count lost since, and the rest as the log closes. Serving goes on."""

    LOST = re.compile(r"^Error: (\d+) log lines? could not be written: (.+)$")

    @unittest.skipIf(harness.UNDER_WINE or not os.path.exists("/dev/full"),
                     "needs Linux's /dev/full, a device on which every write fails as on a full disk")
    def test_a_full_log_is_counted_on_standard_error_and_serving_goes_on(self):
        requests = 5
        with Server(log=False, extra_args=["-l", "/dev/full"]) as srv:
            srv.write("a.txt", b"alpha")
            for i in range(requests):
                _, eol = LINE_ENDINGS[i % 2]
                r = parse_response(exchange(srv, request_bytes("GET", "/a.txt", eol=eol))[0])
                self.assertEqual((r.status, r.body), (200, b"alpha"), "serving goes on")
            # The first lost line (the banner's first) is told at once, before the server listens.
            deadline = time.monotonic() + harness.IO_TIMEOUT
            while not srv.stderr_console() and time.monotonic() < deadline:
                time.sleep(0.02)
            first = srv.stderr_console().splitlines()
            self.assertGreaterEqual(len(first), 1, "the first loss is reported at once")
            self.assertEqual(first[0], "Error: 1 log line could not be written: No space left on device")
            self.assertEqual(srv.stop(), 0)
            err = srv.stderr_console().splitlines()
            counts = []
            for line in err:
                m = self.LOST.match(line)
                self.assertIsNotNone(m, "only loss reports on standard error: %r" % line)
                self.assertEqual(m.group(2), "No space left on device")
                counts.append(int(m.group(1)))
            # Banner (4), listening line, one record per request, the signal and termination lines.
            self.assertEqual(sum(counts), 4 + 1 + requests + 2, "every lost line is counted once")
            # Between the first report and the one at the close, a run of under a minute has none.
            self.assertEqual(counts[0], 1)
            self.assertGreaterEqual(len(counts), 2, "the close tells the lines lost since the last report")
            out = srv.stdout_text().splitlines()
            self.assertEqual(out[0], STARTING, "the console's echo is unchanged")
            self.assertEqual(out[-1], TERMINATED)


class ListenerFailures(unittest.TestCase):
    def run_failing(self, srv):
        srv.start(wait=False)
        status = srv.wait()
        return status, srv.log_lines(), console_text(bytes(srv.out)).splitlines(), console_text(bytes(srv.err))

    def test_busy_port(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            srv = Server(port=holder.getsockname()[1])
            try:
                status, lines, out, err = self.run_failing(srv)
            finally:
                srv.close()
        self.assertEqual(status, 255, "exit status -1")
        self.check_system_text(err, "bind", 10048 if harness.UNDER_WINE else 98, "Address already in use")
        critical = err.rstrip("\n")
        self.assertEqual(lines[0], STARTING)
        self.assertEqual(lines[4:], [critical, TERMINATED])
        self.assertEqual(out[0], STARTING)
        self.assertEqual(out[4:], [TERMINATED], "no Listening line")

    def check_system_text(self, err, call, number, text):
        """The critical line names the call, the error's number and, after ": ", the system's text:
        the C library's on Linux; under Wine the system's, or the Windows Sockets name of the error
        where Wine's message table has none."""
        m = re.fullmatch(r"Critical: %s\(\) failed with error (\d+): (.+)\n" % call, err)
        self.assertIsNotNone(m, err)
        self.assertEqual(int(m.group(1)), number)
        if harness.UNDER_WINE:
            self.assertNotIn("Unknown error", m.group(2))
            self.assertFalse(m.group(2).endswith("."), "no closing period")
        else:
            self.assertEqual(m.group(2), text)

    def test_address_that_is_not_local(self):
        # 192.0.2.1 is a documentation address (TEST-NET-1) that no interface of this machine holds.
        srv = Server(interface="192.0.2.1")
        try:
            status, lines, out, err = self.run_failing(srv)
        finally:
            srv.close()
        self.assertEqual(status, 255)
        self.check_system_text(err, "bind", 10049 if harness.UNDER_WINE else 99, "Cannot assign requested address")
        self.assertEqual(lines[4:], [err.rstrip("\n"), TERMINATED])
        self.assertEqual(out[4:], [TERMINATED], "no Listening line")

    def test_invalid_interface(self):
        rows = [("all ones", "255.255.255.255"), ("a host name", "localhost"),
                ("not an address", "1.2.3.4.5")]
        for label, interface in rows:
            with self.subTest(label, interface=interface):
                srv = Server(interface=interface)
                try:
                    status, lines, out, err = self.run_failing(srv)
                finally:
                    srv.close()
                message = 'Critical: Interface address "%s" is not valid.' % interface
                self.assertEqual(status, 255)
                self.assertEqual(err, message + "\n\n")
                self.assertEqual(lines[0], STARTING)
                self.assertEqual(lines[4:], [message, "", TERMINATED])
                self.assertEqual(out[4:], [TERMINATED])

    def test_long_critical_message_is_cut(self):
        interface = "a" * 2000
        srv = Server(interface=interface)
        try:
            status, lines, out, err = self.run_failing(srv)
        finally:
            srv.close()
        line = ('Critical: Interface address "%s" is not valid.' % interface)[:1023]
        self.assertEqual(status, 255)
        self.assertEqual(err, line + "\n")
        self.assertEqual(lines[4:], [line, TERMINATED])


if __name__ == "__main__":
    unittest.main()
