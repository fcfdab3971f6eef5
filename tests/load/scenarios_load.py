"""Scenarios 1 to 6 of the load run: many requests of every kind, idle connections held, clients
that break off a large body, a server short of descriptors, a file truncated while it is sent, and
the access log under concurrent writers.

Part of the load run (load.py).
"""
import collections
import os
import random
import selectors
import socket
import threading
import time

from answers import ACCESS_RECORD, HOST, MIB, Pattern, Plan, REASONS, Response, error_page, request_bytes
from clients import IO_TIMEOUT, close_quietly, reset_close, run_requests, tally_figures
from monitors import (EARLY_SLACK, Monitor, Outcome, baseline_of, check_return, common_figures, finish_server,
                      settle, spread)


def scenario_mix(run):
    """1. Many requests of every kind at many concurrent connections."""
    a = run.args
    out = Outcome(1, "%d requests at %d concurrent connections" % (a.requests, a.concurrency))
    server, site = run.server(1)
    try:
        plan = Plan(site, server.server_string, server.port, random.Random(a.seed))
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            tally, seconds = run_requests(server.port, plan, a.requests, a.concurrency, a.seed,
                                          time_limit=120 + a.requests / 50.0)
            check_return(out, server, baseline)
        out.figure("requests / concurrency", "%d / %d" % (a.requests, a.concurrency))
        tally_figures(out, tally, seconds)
        out.check(tally.ok == a.requests, "%d of %d requests answered rightly" % (tally.ok, a.requests))
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    return out


def open_idle(count, port, out):
    """count silent or half-sent connections: (sockets, how many of each kind, connect call times)."""
    socks = []
    opened = []
    kinds = collections.Counter()
    # The file exists: a missing one is answered 404 before its header lines are read.
    partial = [b"", b"GET /docs/other.txt HT", b"GET /docs/other.txt HTTP/1.1\r\nHost: idle\r\nRange: by"]
    names = ["nothing sent", "half a request line", "half a header block"]
    for i in range(count):
        # Taken before the connect: the server's accept, from which its head timeout counts, cannot
        # come earlier, whereas this process may be held up for a while after the connect.
        called_at = time.monotonic()
        try:
            s = socket.create_connection((HOST, port), timeout=10)
        except OSError as e:
            out.fail("idle connection %d: connect: %s" % (i, e))
            continue
        k = i % len(partial)
        if partial[k]:
            s.sendall(partial[k])
        s.setblocking(False)  # for the check that it is still open
        kinds[names[k]] += 1
        socks.append(s)
        opened.append(called_at)
    return socks, kinds, opened


def scenario_idle(run):
    """2. Idle connections held open while another client is served."""
    a = run.args
    out = Outcome(2, "%d idle connections held while a second client is served" % a.idle)
    server, site = run.server(2)
    socks = []
    try:
        plan = Plan(site, server.server_string, server.port, random.Random(a.seed + 2))
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            t0 = time.monotonic()
            socks, kinds, opened = open_idle(a.idle, server.port, out)
            out.figure("idle connections opened", "%d in %.1f s (%s)" % (
                len(socks), time.monotonic() - t0, ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
            # Once the listener has accepted them all the server's threads hold still (a thread of
            # their own each, when connections are served so).
            deadline = time.monotonic() + 30
            threads, same = None, 0
            while time.monotonic() < deadline:
                now = server.counts()[1]
                same = same + 1 if now == threads else 0
                threads = now
                if threads is not None and (threads >= baseline[1] + len(socks) or same >= 20):
                    break
                time.sleep(0.05)
            out.figure("server threads with the idle connections", threads)
            tally, seconds = run_requests(server.port, plan, a.idle_requests, 8, a.seed + 20,
                                          time_limit=120 + a.idle_requests / 20.0)
            tally_figures(out, tally, seconds, "second client: ")
            out.check(tally.ok == a.idle_requests, "second client: %d of %d requests answered rightly while "
                      "the idle connections were held" % (tally.ok, a.idle_requests))
            # Open, or closed once the head timeout has passed since its connect (with a 408 or nothing).
            still_open = timed_out = 0
            checked_at = time.monotonic()
            for s, at in zip(socks, opened):
                try:
                    data = s.recv(256, socket.MSG_DONTWAIT | socket.MSG_PEEK)
                    due = checked_at - at >= a.head_timeout - EARLY_SLACK
                    if due and (not data or data.startswith(b"HTTP/1.1 408 ")):
                        timed_out += 1
                    else:
                        out.fail("an idle connection was %s while held, %.1f s after its connect" % (
                            "closed by the server" if not data else "answered %r" % data[:40], checked_at - at))
                except BlockingIOError:
                    still_open += 1
                except OSError as e:
                    if checked_at - at >= a.head_timeout - EARLY_SLACK:
                        timed_out += 1
                    else:
                        out.fail("an idle connection failed while held: %s" % e)
            out.figure("idle connections still open at the end", "%d of %d" % (still_open, len(socks)))
            out.figure("idle connections ended after the %.0f s head timeout" % a.head_timeout, timed_out)
            for s in socks:
                s.close()
            socks = []
            check_return(out, server, baseline, "after the idle connections closed")
        common_figures(out, server, mon, baseline)
    finally:
        for s in socks:
            s.close()
        finish_server(out, server)
    return out


class _Reader:
    __slots__ = ("sock", "mode", "target", "head", "body", "got", "state", "started", "stopped_at", "error",
                 "last_read", "longest_pause", "since_pause")


# The receive buffer of the clients that break off a body: small, so that the kernel's buffers for
# the stopped readers stay small.
ABORT_RCVBUF = 256 * 1024


def in_flight_bound():
    """Bytes that a connection's buffers can hold between the server's send and the reader: the
    system's largest TCP send buffer (the third value of tcp_wmem, which the kernel may double) and
    the scenario's receive buffer, doubled as the kernel does."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            send_max = int(f.read().split()[2])
    except (OSError, ValueError, IndexError):
        send_max = 4 * MIB
    return 2 * send_max + 2 * ABORT_RCVBUF


def scenario_abort(run):
    """3. Clients that stop reading or reset in the middle of a large body."""
    a = run.args
    out = Outcome(3, "%d clients stop reading or reset in a %d MiB body" % (a.abort_clients, a.body_mib))
    server, site = run.server(3)
    size = a.body_mib * MIB
    pattern = Pattern(random.Random(a.seed + 3))
    pattern.write(site.path_of("/big.bin"), size, site.mtime)
    rng = random.Random(a.seed + 30)
    request = request_bytes("GET", "/big.bin")
    readers = []
    try:
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            sel = selectors.DefaultSelector()
            for i in range(a.abort_clients):
                r = _Reader()
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, ABORT_RCVBUF)
                s.setblocking(False)
                s.connect_ex((HOST, server.port))
                r.sock, r.mode = s, ("reset" if i % 2 else "stop")
                # Somewhere in the first part of the body, never at its end.
                r.target = rng.randrange(16 * 1024, min(size // 2, 8 * MIB))
                r.head, r.body, r.got, r.state = b"", [], 0, "connecting"
                r.started, r.stopped_at, r.error = time.monotonic(), None, None
                r.last_read, r.longest_pause, r.since_pause = None, 0.0, None
                readers.append(r)
                sel.register(s, selectors.EVENT_WRITE, r)
            pending = len(readers)
            in_flight = in_flight_bound()
            deadline = time.monotonic() + 60 + a.abort_clients * 0.2
            while pending and time.monotonic() < deadline:
                for key, events in sel.select(0.5):
                    r = key.data
                    try:
                        if r.state == "connecting":
                            err = r.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                            if err:
                                raise OSError(err, os.strerror(err))
                            r.sock.sendall(request)
                            r.state = "reading"
                            r.last_read = time.monotonic()
                            sel.modify(r.sock, selectors.EVENT_READ, r)
                            continue
                        data = r.sock.recv(min(262144, max(1, r.target - r.got)) if r.head else 4096)
                        now = time.monotonic()
                        # A pause of this client as long as the send-stall bound lets the server end
                        # the connection, rightly: what it had sent by then is all that comes after.
                        pause = now - r.last_read
                        r.last_read = now
                        r.longest_pause = max(r.longest_pause, pause)
                        if pause >= a.send_stall - EARLY_SLACK:
                            r.since_pause = len(data)
                        elif r.since_pause is not None:
                            r.since_pause += len(data)
                        if not data and r.since_pause is not None and r.since_pause <= in_flight:
                            sel.unregister(r.sock)
                            pending -= 1
                            r.state = "cut"
                            r.sock.close()
                            continue
                        if not data:
                            raise OSError(0, "end of stream after %d body bytes" % r.got)
                        if not r.head:
                            r.body.append(data)
                            joined = b"".join(r.body)
                            end = joined.find(b"\r\n\r\n")
                            if end < 0:
                                continue
                            r.head, rest = joined[:end + 4], joined[end + 4:]
                            r.body = [rest]
                            r.got = len(rest)
                        else:
                            r.body.append(data)
                            r.got += len(data)
                        if r.got >= r.target:
                            sel.unregister(r.sock)
                            pending -= 1
                            r.state = "stopped"
                            r.stopped_at = time.monotonic()
                            if r.mode == "reset":
                                reset_close([r.sock])
                                r.state = "reset"
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError as e:
                        r.error = str(e)
                        r.state = "failed"
                        sel.unregister(r.sock)
                        r.sock.close()
                        pending -= 1
            sel.close()
            hung = [r for r in readers if r.state in ("connecting", "reading")]
            for r in hung:
                r.error = "did not reach byte %d of the body within the time limit (%d received)" % (r.target, r.got)
                r.sock.close()
                r.state = "failed"
            # The stopped readers hold their server threads (blocked in a send) for a while.
            time.sleep(a.hold)
            held = server.counts()
            stopped = [r for r in readers if r.state == "stopped"]
            out.figure("server descriptors, threads while %d readers are stopped" % len(stopped), "%s / %s" % held)
            for r in stopped:
                r.sock.close()
                r.state = "closed"
            # Check what arrived: the head, and the body bytes from its first byte on.
            bad_heads = bad_bytes = 0
            expected = site.file_head("/big.bin", b"\0" * size)
            for r in readers:
                if r.error:
                    out.fail("%s client: %s" % (r.mode, r.error))
                    continue
                try:
                    resp = Response(r.head)
                    head_ok = resp.status == 200 and all(resp.headers.get(k) == v for k, v in expected.items())
                except ValueError:
                    head_ok = False
                if not head_ok:
                    bad_heads += 1
                    out.fail("%s client: wrong head %r" % (r.mode, r.head[:300]))
                elif not pattern.matches(0, b"".join(r.body)):
                    bad_bytes += 1
                    out.fail("%s client: wrong body bytes in the first %d" % (r.mode, r.got))
            cut = [r for r in readers if r.state == "cut"]
            out.figure("clients ended by the send-stall bound after a pause of their own",
                       "%d (pauses %s)" % (len(cut), spread([r.longest_pause for r in cut])) if cut else "0")
            out.figure("longest pause of a client between two reads", "%.2f s" % max(
                [r.longest_pause for r in readers] or [0.0]))
            modes = collections.Counter(r.mode for r in readers)
            out.figure("clients (stop reading / reset)", "%d / %d" % (modes["stop"], modes["reset"]))
            out.figure("body bytes read before stopping", "%.1f MiB in all, %.0f KiB on average" % (
                sum(r.got for r in readers) / MIB, sum(r.got for r in readers) / 1024.0 / max(1, len(readers))))
            out.figure("failed clients / wrong heads / wrong bytes", "%d / %d / %d" % (
                sum(1 for r in readers if r.error), bad_heads, bad_bytes))
            check_return(out, server, baseline, "after the clients went")
            # Once they are gone the server answers as before.
            plan = Plan(site, server.server_string, server.port, random.Random(a.seed + 31),
                        kinds={"file", "64k", "range"})
            tally, seconds = run_requests(server.port, plan, 200, 8, a.seed + 32, time_limit=120)
            out.figure("requests answered rightly afterwards", "%d of 200" % tally.ok)
            tally_figures(out, tally, 0, "afterwards: ")
        common_figures(out, server, mon, baseline)
    finally:
        close_quietly(r.sock for r in readers)
        finish_server(out, server)
    return out


def scenario_fd_limit(run):
    """4. Open-file limit of 64 for the server and many more concurrent clients."""
    a = run.args
    out = Outcome(4, "open-file limit 64 and %d concurrent clients" % a.fd_clients)
    server, site = run.server(4, nofile=64)
    try:
        out.figure("server open-file limit (soft:hard)", "64:64")
        baseline = baseline_of(server)
        plan = Plan(site, server.server_string, server.port, random.Random(a.seed + 4), kinds={"file", "64k"})
        page503 = error_page(503, server.server_string)

        def refused(data):
            # A file that exists but cannot be opened while every descriptor is taken is answered
            # 503, never 404.
            try:
                r = Response(data)
            except ValueError:
                return False
            return r.status == 503 and r.reason == REASONS[503] and r.body == page503

        with Monitor(server) as mon:
            tally, seconds = run_requests(server.port, plan, a.fd_clients, a.fd_clients, a.seed + 40,
                                          time_limit=180, hold=a.hold, tolerate=refused)
            out.figure("clients held silent first", "%.1f s" % a.hold)
            tally_figures(out, tally, seconds, "under the limit: ")
            out.figure("under the limit: answered 503 (file not opened)", tally.tolerated)
            out.check(tally.ok + tally.tolerated == a.fd_clients,
                      "%d of %d clients got an answer" % (tally.ok + tally.tolerated, a.fd_clients))
            log = server.log_bytes().decode("utf-8", "replace")
            errors24 = log.count("Error: accept() error 24")
            out.figure("log lines \"Error: accept() error 24\"", errors24)
            out.check(errors24 > 0, "the limit was never reached: no \"Error: accept() error 24\" in the log")
            other = sorted(set(l for l in log.splitlines() if l.startswith(("Error:", "Critical:"))
                               and l != "Error: accept() error 24"))
            out.check(not other, "other error lines in the log: %r" % other[:5])
            out.check(server.alive(), "the server stopped under the limit")
            check_return(out, server, baseline)
            full = Plan(site, server.server_string, server.port, random.Random(a.seed + 41))
            n_after = 500
            tally2, seconds2 = run_requests(server.port, full, n_after, 16, a.seed + 42, time_limit=120)
            tally_figures(out, tally2, seconds2, "after the load: ")
            out.check(tally2.ok == n_after, "after the load %d of %d requests answered rightly" % (tally2.ok, n_after))
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    return out


def scenario_truncate(run):
    """5. A file truncated while it is sent to a slow reader."""
    a = run.args
    out = Outcome(5, "a file truncated while it is sent (%d rounds)" % a.truncations)
    server, site = run.server(5)
    size = 32 * MIB
    pattern = Pattern(random.Random(a.seed + 5))
    # The file is cut at a page boundary: ahead of what the server has sent (its socket buffers hold
    # a few MiB beyond what the reader has), behind it, or to nothing.
    cuts = [16 * MIB, 0, 8 * MIB + 4096, 512 * 1024, 24 * MIB, 2 * MIB]
    rows = []
    try:
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            for i in range(a.truncations):
                cut = cuts[i % len(cuts)]
                target = "/trunc%d.bin" % i
                path = site.path_of(target)
                pattern.write(path, size, site.mtime)
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
                s.settimeout(30)
                chunks = []
                got = 0
                head = None
                cut_at = None
                t0 = time.monotonic()
                ended = "no answer"
                try:
                    s.connect((HOST, server.port))
                    s.sendall(request_bytes("GET", target))
                    data = b""
                    while b"\r\n\r\n" not in data:
                        piece = s.recv(4096)
                        if not piece:
                            break
                        data += piece
                    head, _, rest = data.partition(b"\r\n\r\n")
                    chunks.append(rest)
                    got = len(rest)
                    # Slowly up to 1 MiB, then cut the file, then read on at full speed.
                    while got < MIB:
                        piece = s.recv(16384)
                        if not piece:
                            break
                        chunks.append(piece)
                        got += len(piece)
                        time.sleep(0.002)
                    os.truncate(path, cut)
                    cut_at = got
                    while True:
                        piece = s.recv(262144)
                        if not piece:
                            ended = "end of stream"
                            break
                        chunks.append(piece)
                        got += len(piece)
                except socket.timeout:
                    ended = "HUNG: no end within 30 s"
                except OSError as e:
                    ended = "error %s" % e
                finally:
                    s.close()
                seconds = time.monotonic() - t0
                body = b"".join(chunks)
                try:
                    resp = Response((head or b"") + b"\r\n\r\n")
                    head_ok = (resp.status == 200 and resp.headers.get("Content-Length") == str(size)
                               and resp.headers.get("Content-Range") == "bytes 0-%d/%d" % (size - 1, size))
                except ValueError:
                    head_ok = False
                bytes_ok = pattern.matches(0, body)
                rows.append("cut to %d B with %s B read: %d body bytes, %s, %.1f s" % (cut, cut_at, got, ended, seconds))
                out.check(ended == "end of stream", "round %d: %s" % (i, ended))
                out.check(head_ok, "round %d: wrong head %r" % (i, (head or b"")[:300]))
                out.check(bytes_ok, "round %d: the body bytes received are not the file's" % i)
                out.check(got < size, "round %d: the whole body arrived although the file was cut" % i)
                out.check(got >= cut, "round %d: the body ended at %d, before the cut at %d" % (i, got, cut))
                ok, secs, last = settle(server, baseline)
                out.check(ok, "round %d: the server holds %s descriptors / threads after the answer, baseline %s"
                          % (i, last, baseline))
                os.unlink(path)
        for n, row in enumerate(rows):
            out.figure("round %d" % n, row)
        check_return(out, server, baseline)
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    return out


def scenario_log(run):
    """6. The access log written by many connection threads at once."""
    a = run.args
    writers, per = a.log_writers, a.log_requests
    out = Outcome(6, "access log under %d concurrent writers" % writers)
    server, site = run.server(6)
    expected = collections.Counter()
    failures = []
    lock = threading.Lock()
    answered = [0]
    long_tail = "L" * 800
    seconds = 0.0

    def one(tid, i, rng):
        kind = rng.choice(["file", "head", "missing", "control", "501", "listing", "403", "options", "long"])
        uid = "%d-%d" % (tid, i)
        if kind == "file":
            req, status, tail = request_bytes("GET", "/small/f006.txt"), 200, "/small/f006.txt ; 200 OK : text/plain"
        elif kind == "head":
            req, status, tail = request_bytes("HEAD", "/docs/"), 200, "/docs/[index.html] ; 200 OK : text/html"
        elif kind == "missing":
            req, status, tail = request_bytes("GET", "/gone-" + uid), 404, "/gone-%s ; 404 Not Found : " % uid
        elif kind == "control":
            req, status = request_bytes("GET", "/ctl-%s%%0Aforged%%0D%%09x" % uid), 404
            tail = "/ctl-%s\\x0Aforged\\x0D\\x09x ; 404 Not Found : " % uid
        elif kind == "501":
            req, status, tail = ("BREW /pot-%s HTTP/1.1\r\n\r\n" % uid).encode(), 501, None
        elif kind == "listing":
            req, status, tail = request_bytes("GET", "/dir/inner/"), 201, "/dir/inner/ ; 201 Created : text/html"
        elif kind == "403":
            req, status, tail = request_bytes("GET", "/x/../y-" + uid), 403, "/x/../y-%s ; 403 Forbidden : " % uid
        elif kind == "options":
            req, status, tail = b"OPTIONS * HTTP/1.1\r\n\r\n", 200, None
        else:
            req, status = request_bytes("GET", "/long-%s-%s" % (uid, long_tail)), 404
            tail = "/long-%s-%s ; 404 Not Found : " % (uid, long_tail)
        with socket.create_connection((HOST, server.port), timeout=IO_TIMEOUT) as s:
            port = s.getsockname()[1]
            s.sendall(req)
            data = []
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data.append(piece)
        peer = '"127.0.0.1:%d"' % port
        if kind == "501":
            record = "%s 501 Not Implemented : BREW /pot-%s HTTP/1.1" % (peer, uid)
        elif kind == "options":
            record = "%s 200 OK : OPTIONS" % peer
        else:
            record = "%s %s" % (peer, tail)
        first = b"".join(data)[:16]
        return record, first.startswith(b"HTTP/1.1 %d " % status), first

    def writer(tid):
        rng = random.Random(a.seed * 1000 + tid)
        for i in range(per):
            try:
                record, ok, first = one(tid, i, rng)
            except OSError as e:
                with lock:
                    failures.append("writer %d request %d: %s" % (tid, i, e))
                continue
            with lock:
                expected[record] += 1
                answered[0] += 1
                if not ok:
                    failures.append("writer %d request %d: answer starts %r" % (tid, i, first))

    try:
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            t0 = time.monotonic()
            threads = [threading.Thread(target=writer, args=(t,), daemon=True) for t in range(writers)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120 + per)
            if any(t.is_alive() for t in threads):
                out.fail("a writer thread did not finish within its time limit")
            seconds = time.monotonic() - t0
            check_return(out, server, baseline)
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    for f in failures:
        out.fail(f)
    raw = server.log_bytes()
    out.check(raw.endswith(b"\n"), "the log does not end with a line end")
    lines = raw.decode("utf-8", "replace").split("\n")[:-1]
    # Four banner lines and the listening line, the records, then the signal and the closing line.
    head, body, tail = lines[:5], lines[5:-2], lines[-2:]
    out.check(len(head) == 5 and head[0] == "--- %s starting ---" % server.server_string
              and all(l.startswith("--- ") for l in head[:4])
              and head[4] == "--- Listening on port %d ---" % server.port,
              "the log does not start with the banner and the listening line: %r" % head)
    out.check(tail == ["Caught signal SIGINT", "--- %s terminated cleanly ---" % server.server_string],
              "the log does not end with the signal and the termination line: %r" % tail)
    records = collections.Counter()
    malformed = []
    for line in body:
        m = ACCESS_RECORD.match(line)
        if m:
            records[m.group("rest")] += 1
        else:
            malformed.append(line)
    total = sum(records.values())
    for record in server.warm_up_records:
        expected[record] += 1
        answered[0] += 1
    out.figure("writers x requests", "%d x %d" % (writers, per))
    out.figure("responses received (with the warm-up request)", answered[0])
    out.figure("elapsed", "%.2f s" % seconds)
    out.figure("access records in the log", total)
    out.figure("malformed or mixed lines", len(malformed))
    out.check(total == answered[0], "%d access records for %d responses" % (total, answered[0]))
    for line in malformed[:5]:
        out.fail("malformed log line %r" % line[:200])
    missing = expected - records
    extra = records - expected
    out.figure("records missing / unexpected", "%d / %d" % (sum(missing.values()), sum(extra.values())))
    for rec in list(missing)[:5]:
        out.fail("no log record %r" % rec[:200])
    for rec in list(extra)[:5]:
        out.fail("unexpected log record %r" % rec[:200])
    return out
