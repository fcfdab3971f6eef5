"""Scenarios 7 to 10 of the load run, the hostile clients: slow heads, stalled readers, device names,
and the clients that read slowly but steadily, whom the send-stall bound must leave alone.

Part of the load run (load.py).
"""
import collections
import errno
import random
import selectors
import socket
import time

from answers import CyclePlan, Expect, HOST, MIB, Pattern, REASONS, Response, error_page, request_bytes
from clients import (CLIENT_FD_RESERVE, Prober, close_quietly, connect_with_window, reset_close, run_requests,
                     tally_figures)
from monitors import (EARLY_SLACK, Monitor, Outcome, TCP_ESTABLISHED, baseline_of, check_return, common_figures,
                      finish_server, fmt_mib, listen_overflows, server_limit, spread, tcp_table)


# The slow clients' head: a request for a file that exists, then a header line that never ends.
SLOW_HEAD = b"GET /index.html HTTP/1.1\r\nX"
SLOW_TRICKLE = b"-abcdefghijklmnopqrstuvwxyz"
SLOW_MAX_TRICKLE = 200        # bytes per slow client at most (a 60 s head at one byte per 2 s is 30)
SLOW_CONNECTING = 200         # connects in flight at once


class _Slow:
    __slots__ = ("sock", "state", "connect_called_at", "connected_at", "closed_at", "data", "sent", "end",
                 "next_byte")


def hostile_site(run, number):
    """The server of a hostile-client scenario with an index.html in its root and sub/page.txt."""
    server, site = run.server(number)
    site.add("/index.html", b"<HTML><BODY>the index " + site.rng.randbytes(200).hex().encode() + b"</BODY></HTML>")
    site.add("/sub/page.txt", site.rng.randbytes(3000))
    return server, site


def probe_expects(site):
    idx = site.files["/index.html"]
    return [site.expect_file("/index.html"),
            Expect("default", request_bytes("GET", "/"), 200, site.file_head("/index.html", idx), idx),
            site.expect_file("/sub/page.txt"),
            site.expect_file("/blob64k.bin")]


def scenario_slow(run):
    """7. Slow clients that trickle a request head while a second client is served."""
    a = run.args
    n = a.slow_clients
    limit_t = a.head_timeout
    interval = max(0.2, min(2.0, limit_t / 3.0))
    grace = a.close_grace
    out = Outcome(7, "%d slow clients trickle a request head; a second client is served beside them" % n)
    server, site = hostile_site(run, 7)
    attackers = []
    sel = selectors.DefaultSelector()
    prober = None
    try:
        out.figure("slow clients", "%d%s (client open-file limit %d of hard %d: one per slow client, %d kept back)"
                   % (n, "" if n == a.slow_clients_asked else ", cut from %d to fit" % a.slow_clients_asked,
                      a.fd_limit, a.fd_hard, CLIENT_FD_RESERVE))
        out.figure("server open-file limit", server_limit(server))
        out.figure("head sent", "%r, then one byte every %.1f s" % (SLOW_HEAD.decode(), interval))
        out.figure("head timeout expected", "%.1f s from the accept, then a 408 or a close" % limit_t)
        baseline = baseline_of(server)
        base_status = server.proc_status() or {}
        with Monitor(server) as mon:
            overflows_before = listen_overflows()
            prober = Prober(server.port, probe_expects(site), server.server_string).start()
            t_open = time.monotonic()
            open_deadline = t_open + 60 + n / 50.0
            final_deadline = None
            last_connect = None
            trickle = collections.deque()
            launched = connecting = still_open = replaced = 0
            wanted = n
            connect_failures = collections.Counter()
            held_counts = None

            def end(r, how, now):
                nonlocal still_open, wanted, replaced
                r.state, r.end, r.closed_at = "closed", how, now
                sel.unregister(r.sock)
                r.sock.close()
                still_open -= 1
                # As an attacker keeps its connections: one the server ends before the head timeout
                # is opened again, while the first head timeout lasts (at most n times).
                if now - r.connect_called_at < limit_t - EARLY_SLACK and now < t_open + limit_t and replaced < n:
                    replaced += 1
                    wanted += 1

            while True:
                now = time.monotonic()
                while launched < wanted and connecting < SLOW_CONNECTING and now < open_deadline:
                    launched += 1
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.setblocking(False)
                    called_at = time.monotonic()
                    err = s.connect_ex((HOST, server.port))
                    if err not in (0, errno.EINPROGRESS):
                        s.close()
                        connect_failures["connect: " + errno.errorcode.get(err, str(err))] += 1
                        continue
                    r = _Slow()
                    r.sock, r.state, r.connected_at, r.closed_at = s, "connecting", None, None
                    r.connect_called_at = called_at
                    r.data, r.sent, r.end, r.next_byte = b"", 0, None, None
                    attackers.append(r)
                    sel.register(s, selectors.EVENT_WRITE, r)
                    connecting += 1
                for key, events in sel.select(0.05):
                    r = key.data
                    now = time.monotonic()
                    if r.state == "connecting":
                        connecting -= 1
                        err = r.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if err:
                            connect_failures["connect: " + errno.errorcode.get(err, str(err))] += 1
                            r.state = "failed"
                            sel.unregister(r.sock)
                            r.sock.close()
                            continue
                        r.connected_at = now
                        last_connect = now
                        if final_deadline is not None:
                            final_deadline = max(final_deadline, now + limit_t + grace)
                        try:
                            r.sock.send(SLOW_HEAD)
                        except OSError as e:
                            connect_failures["first send: %s" % e] += 1
                        r.state = "holding"
                        still_open += 1
                        r.next_byte = now + interval
                        trickle.append(r)
                        sel.modify(r.sock, selectors.EVENT_READ, r)
                        continue
                    try:
                        data = r.sock.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except ConnectionResetError:
                        end(r, "reset", now)
                        continue
                    except OSError as e:
                        end(r, "error %s" % e, now)
                        continue
                    if not data:
                        end(r, "answered, then closed" if r.data else "closed without an answer", now)
                    elif len(r.data) < 65536:
                        r.data += data
                now = time.monotonic()
                while trickle and trickle[0].next_byte <= now:
                    r = trickle.popleft()
                    if r.state != "holding" or r.sent >= SLOW_MAX_TRICKLE:
                        continue
                    try:
                        r.sock.send(SLOW_TRICKLE[r.sent % len(SLOW_TRICKLE):][:1])
                        r.sent += 1
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        continue  # the server has gone from this one; its read tells how
                    r.next_byte += interval
                    trickle.append(r)
                if final_deadline is None and (launched >= wanted or now >= open_deadline) and connecting == 0:
                    final_deadline = (last_connect or now) + limit_t + grace
                    held_counts = server.counts()
                    out.figure("slow clients connected", "%d in %.1f s" % (
                        sum(1 for r in attackers if r.connected_at), now - t_open))
                    out.figure("server descriptors / threads with them held", "%s / %s" % held_counts)
                if now >= open_deadline and connecting:
                    for r in attackers:
                        if r.state == "connecting":
                            connect_failures["connect did not complete"] += 1
                            r.state = "failed"
                            sel.unregister(r.sock)
                            r.sock.close()
                    connecting = 0
                if final_deadline is not None and (now >= final_deadline or (
                        still_open == 0 and connecting == 0 and (launched >= wanted or now >= open_deadline))):
                    break
            t_end = time.monotonic()
            prober.stop()
            overflows_after = listen_overflows()
            at_end = server.counts()
            left = [r for r in attackers if r.state == "holding"]
            out.figure("server descriptors / threads when the last was closed" if not left
                       else "server descriptors / threads at the deadline", "%s / %s" % at_end)
            for r in left:
                r.sock.close()
                sel.unregister(r.sock)
            ends = collections.Counter(r.end for r in attackers if r.end)
            out.figure("slow clients opened again after an early close", replaced)
            out.figure("slow clients closed by the server", "%d of %d (%s)" % (
                sum(ends.values()), len(attackers),
                ", ".join("%s %d" % kv for kv in ends.most_common()) or "none"))
            out.figure("slow clients still open %.0f s after the head timeout" % grace, len(left))
            if connect_failures:
                out.figure("slow clients that could not connect", ", ".join(
                    "%s %d" % kv for kv in connect_failures.most_common()))
            out.fail_more(sum(connect_failures.values()))
            closed = [r for r in attackers if r.end]
            after = [r.closed_at - r.connected_at for r in closed]
            out.figure("closed after its connect: min / median / max", spread(after))
            # The server counts the head timeout from its accept, which this loop sees only when it
            # comes to the connection's event (late, on a busy machine); no accept can precede the
            # connect call, so the early bound counts from that.
            early = [r.closed_at - r.connect_called_at for r in closed]
            early = [x for x in early if x < limit_t - EARLY_SLACK]
            out.check(not early, "%d slow clients were closed before the head timeout (first after %.2f s)"
                      % (len(early), min(early) if early else 0))
            out.check(not left, "%d of %d slow clients were still open %.0f s after the head timeout"
                      % (len(left), len(attackers), grace))
            page = error_page(408, server.server_string)
            answered = [r for r in closed if r.data]
            bad = []
            for r in answered:
                try:
                    resp = Response(r.data)
                    if resp.status != 408 or resp.reason != REASONS[408] or resp.body != page:
                        bad.append("%d %s, %d body bytes" % (resp.status, resp.reason, len(resp.body)))
                except ValueError as e:
                    bad.append(str(e))
            out.figure("answers 408 Request Timeout with its page / other answers", "%d / %d" % (
                len(answered) - len(bad), len(bad)))
            for b in bad[:4]:
                out.fail("a slow client got another answer than 408: %s" % b)
            out.fail_more(len(bad) - 4)
            out.figure("attack, from the first connect to its end", "%.1f s" % (t_end - t_open))
            prober.figures(out, "second client: ")
            # The system's count, so other programs' queues count too: a figure that tells why a connect
            # of the second client took a second, not a check.
            if overflows_before is not None and overflows_after is not None:
                out.figure("listen queue overflows during the attack (the whole system's count)",
                           "%d (each a lost SYN, its connect tried again after 1 s)"
                           % (overflows_after - overflows_before))
            rss = mon.peak_rss - (base_status.get("VmRSS") or 0)
            out.figure("server memory with the slow clients", "+%s (%.0f KiB per slow client)" % (
                fmt_mib(rss), rss / max(1, n)))
            check_return(out, server, baseline, "after the slow clients")
        common_figures(out, server, mon, baseline)
    finally:
        if prober is not None:
            prober.stop()
        close_quietly(r.sock for r in attackers)
        sel.close()
        finish_server(out, server)
    return out


class _Stalled:
    __slots__ = ("sock", "port", "sent_at", "queued", "changed_at", "held", "closed_at", "how", "got", "ended")


def scenario_stall(run):
    """8. Clients that request a large body and never read it."""
    a = run.args
    n, limit_t = a.stall_clients, a.send_stall
    size = a.stall_mib * MIB
    out = Outcome(8, "%d clients request a %d MiB body and never read" % (n, a.stall_mib))
    server, site = hostile_site(run, 8)
    clients = []
    try:
        Pattern(random.Random(a.seed + 8)).write(site.path_of("/big.bin"), size, site.mtime)
        out.figure("send stall bound expected", "%.1f s without progress ends the connection" % limit_t)
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            request = request_bytes("GET", "/big.bin")

            def poll(now):
                """Follows each client's queued bytes and tells when the server let go of it."""
                table = tcp_table(server.port)
                for c in clients:
                    if c.closed_at is not None:
                        continue
                    mine = table.get((c.port, server.port))
                    theirs = table.get((server.port, c.port))
                    # A socket still in the accept queue has no inode; once a descriptor of the server
                    # holds it, it is closed when it leaves that state or loses its last descriptor.
                    if theirs is not None and theirs[0] == TCP_ESTABLISHED and theirs[3] != 0:
                        c.held = True
                    elif c.held:
                        c.closed_at = now
                        c.how = "gone" if theirs is None else ("state %d" % theirs[0] if theirs[3] else "released")
                        continue
                    # Bytes sent and not read: in the client's receive queue and the server's send
                    # queue (the close's FIN counts there too, so the close is told first).
                    queued = (mine[2] if mine else 0) + (theirs[1] if theirs else 0)
                    if queued != c.queued:
                        c.queued, c.changed_at = queued, now

            for i in range(n):
                c = _Stalled()
                s = None
                try:
                    # A fixed small window: the server's send stalls soon and at a known point.
                    s = connect_with_window(server.port, 128 * 1024)
                    # Taken before the send: no stall of the server's can begin before its request,
                    # whereas this process may be held up for a while after the send.
                    sent_at = time.monotonic()
                    s.sendall(request)
                except OSError as e:
                    out.fail("client %d: %s" % (i, e))
                    close_quietly([s] if s else [])
                    continue
                c.sock, c.port, c.sent_at = s, s.getsockname()[1], sent_at
                c.queued, c.changed_at, c.held = -1, c.sent_at, False
                c.closed_at, c.how, c.got, c.ended = None, None, 0, None
                clients.append(c)
                poll(time.monotonic())
            held = None
            last_sent = max([c.sent_at for c in clients] or [time.monotonic()])
            deadline = last_sent + limit_t + a.close_grace + 10
            while time.monotonic() < deadline:
                now = time.monotonic()
                poll(now)
                if held is None and all(now - c.changed_at > 1.0 for c in clients):
                    held = server.counts()
                    out.figure("server descriptors / threads with the sends stalled", "%s / %s" % held)
                    out.figure("bytes queued per client when its send stalled", spread(
                        [c.queued / 1024.0 for c in clients], "KiB"))
                if all(c.closed_at is not None for c in clients):
                    break
                time.sleep(0.1)
            closed = [c for c in clients if c.closed_at is not None]
            stalls = [c.changed_at - c.sent_at for c in clients]
            out.figure("send stalled after the request: min / median / max", spread(stalls))
            after = sorted((c.closed_at - c.changed_at, c.port) for c in closed)
            out.figure("closed by the server", "%d of %d" % (len(closed), len(clients)))
            out.figure("closed after its send stalled: min / median / max", spread([x for x, _ in after]))
            for i in range(0, len(after), 10):
                out.figure("  closed after the stall, clients %d-%d" % (i + 1, min(len(after), i + 10)),
                           " ".join("%.1f" % x for x, _ in after[i:i + 10]) + " s")
            late_bound = limit_t + a.close_grace
            # The server's last progress comes after the request but cannot be seen exactly from here:
            # an acknowledgement that arrives late on a busy machine moves the queued count after it. So
            # the early bound counts from the request, which no stall can precede; the late bound from
            # the last change seen, which is never before the server's last progress by more than a poll.
            since_request = [c.closed_at - c.sent_at for c in closed]
            early = [x for x in since_request if x < limit_t - EARLY_SLACK]
            late = [x for x, _ in after if x > late_bound]
            out.check(not early, "%d clients were closed less than %.0f s after their request (first after %.1f s)"
                      % (len(early), limit_t, min(early) if early else 0))
            out.check(not late, "%d clients were closed more than %.0f s after their send stalled"
                      % (len(late), late_bound))
            out.check(len(closed) == len(clients), "%d of %d clients were not closed within %.0f s of their "
                      "send stalling" % (len(clients) - len(closed), len(clients), deadline - last_sent))
            # The server lets go on its own: its counts return while the clients still hold theirs.
            if len(closed) == len(clients):
                check_return(out, server, baseline, "with the clients still holding their sockets")
            else:
                out.figure("server descriptors / threads with the clients not closed", "%s / %s" % server.counts())
            # What arrived ends before the whole body: the connection was cut, not finished.
            drain_deadline = time.monotonic() + 30
            for c in closed:
                chunks = []
                try:
                    while time.monotonic() < drain_deadline:
                        c.sock.settimeout(max(0.1, drain_deadline - time.monotonic()))
                        piece = c.sock.recv(1 << 20)
                        if not piece:
                            c.ended = "end of stream"
                            break
                        chunks.append(piece)
                except socket.timeout:
                    c.ended = "no end"
                except OSError as e:
                    c.ended = "reset" if isinstance(e, ConnectionResetError) else str(e)
                data = b"".join(chunks)
                c.got = len(data)
                head = data.partition(b"\r\n\r\n")[0]
                if not head.startswith(b"HTTP/1.1 200 OK\r\n"):
                    out.fail("client %d: the answer does not start with 200 OK: %r" % (c.port, data[:80]))
                if c.ended == "no end":
                    out.fail("client %d: no end of stream after the server closed" % c.port)
                if c.got >= size:
                    out.fail("client %d: the whole body arrived although the connection was ended" % c.port)
            ends = collections.Counter(c.ended for c in closed)
            out.figure("read afterwards by the closed clients", "%s in all (%s)" % (
                spread([c.got / 1024.0 for c in closed], "KiB"),
                ", ".join("%s %d" % kv for kv in ends.most_common())))
            reset_close(c.sock for c in clients)
            check_return(out, server, baseline, "after the clients closed")
        common_figures(out, server, mon, baseline)
    finally:
        close_quietly(c.sock for c in clients)
        finish_server(out, server)
    return out


# Names that Windows takes for devices, in any directory and with any extension.
DEVICE_TARGETS = ["/com1.txt", "/aux.txt", "/sub/aux.html", "/COM1:", "/AUX:", "/nul.txt"]
DEVICE_TIMEOUT = 5.0
DEVICE_CONCURRENCY = 8


def scenario_devices(run):
    """9. One-shot requests for names of Windows devices."""
    a = run.args
    count = a.device_requests
    wine = run.under_wine
    out = Outcome(9, "%d one-shot requests for device names (%s)" % (
        count, "404 without an open" if wine else "ordinary files on Linux"))
    server, site = hostile_site(run, 9)
    try:
        expects = []
        for target in DEVICE_TARGETS:
            if wine:
                expects.append(Expect("404", request_bytes("GET", target), 404,
                                      {"Content-Type": None, "Content-Length": None},
                                      error_page(404, server.server_string)))
            else:
                site.add(target, ("the ordinary file %s\n" % target).encode())
                expects.append(site.expect_file(target))
        out.figure("targets, in turn", " ".join(DEVICE_TARGETS))
        out.figure("expected", "404 Not Found at once" if wine else "200 with the file (ordinary names)")
        baseline = baseline_of(server)
        with Monitor(server) as mon:
            tally, seconds = run_requests(server.port, CyclePlan(expects, server.server_string), count,
                                          DEVICE_CONCURRENCY, a.seed + 9, time_limit=30 + count / 20.0,
                                          io_timeout=DEVICE_TIMEOUT)
            tally_figures(out, tally, seconds)
            out.figure("requests without an answer within %.0f s" % DEVICE_TIMEOUT,
                       tally.error_kinds.get("no end of answer within %d s" % DEVICE_TIMEOUT, 0))
            out.figure("requests not made (time limit)", tally.unfinished)
            out.check(tally.ok == count, "%d of %d requests answered rightly" % (tally.ok, count))
            counts = server.counts()
            out.figure("server descriptors / threads right after", "%s / %s" % counts)
            check_return(out, server, baseline, "after the requests")
        common_figures(out, server, mon, baseline)
    finally:
        finish_server(out, server)
    return out


class _Steady:
    __slots__ = ("sock", "port", "head", "got", "next_read", "last_read", "longest_pause", "ended", "server_held",
                 "server_left", "queued")


STEADY_MIB = 32               # the body the steady readers read
STEADY_FAST = 8 * MIB         # read at full speed first: the server's send buffer grows to its largest
STEADY_PIECE = 64 * 1024      # then this much at a time,
STEADY_READS_PER_STALL = 10   # this many times per send-stall bound,
STEADY_STALLS = 3             # for this many bounds
# The clients' receive buffer: one read (the kernel doubles it). A receive buffer that has filled
# takes more only once about half of it is read when the data came from the sender's copies, as the
# Windows program's sends are (data that sendfile sent opens the window at each read): with 256 KiB
# the server saw no room for four reads and more. Held to one read, room comes every other read.
STEADY_WINDOW = STEADY_PIECE


def scenario_steady(run):
    """10. Clients that read a large body slowly but steadily."""
    a = run.args
    n, limit_t = a.steady_clients, a.send_stall
    size = STEADY_MIB * MIB
    interval = limit_t / STEADY_READS_PER_STALL
    phase = STEADY_STALLS * limit_t
    out = Outcome(10, "%d clients read a %d MiB body slowly but steadily" % (n, STEADY_MIB))
    server, site = hostile_site(run, 10)
    clients = []
    try:
        pattern = Pattern(random.Random(a.seed + 10))
        pattern.write(site.path_of("/big.bin"), size, site.mtime)
        out.figure("reading", "%d MiB at once, then %d KiB every %.2f s for %.0f s (%.0f KiB/s)" % (
            STEADY_FAST // MIB, STEADY_PIECE // 1024, interval, phase, STEADY_PIECE / 1024.0 / interval))
        out.figure("send stall bound expected", "%.1f s without progress ends the connection" % limit_t)
        baseline = baseline_of(server)
        head_expected = site.file_head("/big.bin", b"\0" * size)
        request = request_bytes("GET", "/big.bin")
        with Monitor(server) as mon:
            for i in range(n):
                c = _Steady()
                s = None
                try:
                    s = connect_with_window(server.port, STEADY_WINDOW)
                    s.sendall(request)
                    # The pauses of this client between two reads, from its request on.
                    last_read, longest_pause = time.monotonic(), 0.0
                    data = b""
                    while b"\r\n\r\n" not in data and len(data) < 65536:
                        piece = s.recv(4096)
                        now = time.monotonic()
                        last_read, longest_pause = now, max(longest_pause, now - last_read)
                        if not piece:
                            break
                        data += piece
                    head, _, body = data.partition(b"\r\n\r\n")
                    resp = Response(head + b"\r\n\r\n")
                    out.check(resp.status == 200 and all(resp.headers.get(k) == v for k, v in head_expected.items()),
                              "client %d: wrong head %r" % (i, head[:300]))
                    got = len(body)
                    ok = pattern.matches(0, body)
                    while got < STEADY_FAST:
                        piece = s.recv(min(262144, STEADY_FAST - got))
                        now = time.monotonic()
                        last_read, longest_pause = now, max(longest_pause, now - last_read)
                        if not piece:
                            break
                        ok = ok and pattern.matches(got, piece)
                        got += len(piece)
                except (OSError, ValueError) as e:
                    out.fail("client %d: %s" % (i, e))
                    close_quietly([s] if s else [])
                    continue
                out.check(ok, "client %d: wrong body bytes in the first %d" % (i, got))
                s.setblocking(False)
                c.sock, c.port, c.head, c.got = s, s.getsockname()[1], head, got
                c.next_read, c.ended, c.server_held, c.server_left, c.queued = time.monotonic(), None, False, None, []
                c.last_read, c.longest_pause = last_read, longest_pause
                clients.append(c)
            t0 = time.monotonic()
            end = t0 + phase
            while time.monotonic() < end and any(c.ended is None for c in clients):
                now = time.monotonic()
                table = tcp_table(server.port)
                for c in clients:
                    theirs = table.get((server.port, c.port))
                    if theirs is not None and theirs[0] == TCP_ESTABLISHED and theirs[3] != 0:
                        c.server_held = True
                        c.queued.append(theirs[1])
                    elif c.server_held and c.server_left is None:
                        c.server_left = now - t0
                    if c.ended is not None or now < c.next_read:
                        continue
                    c.next_read += interval
                    c.longest_pause = max(c.longest_pause, now - c.last_read)
                    c.last_read = now
                    try:
                        piece = c.sock.recv(STEADY_PIECE)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except OSError as e:
                        c.ended = "%s after %.1f s" % (e, now - t0)
                        continue
                    if not piece:
                        c.ended = "end of stream after %.1f s" % (now - t0)
                        continue
                    if not pattern.matches(c.got, piece):
                        out.fail("client %d: wrong body bytes at %d" % (c.port, c.got))
                    c.got += len(piece)
                time.sleep(min(0.1, interval / 2))
            out.figure("clients reading", "%d of %d" % (len(clients), n))
            out.figure("body bytes read by each: min / median / max", spread([c.got / MIB for c in clients], "MiB"))
            out.figure("server send queue per client while they read: min / median / max",
                       spread([q / 1024.0 for c in clients for q in c.queued], "KiB"))
            out.figure("longest pause of a client between two reads", "%.2f s" % max(
                [c.longest_pause for c in clients] or [0.0]))
            cut = [c for c in clients if c.ended is not None or c.server_left is not None]
            out.figure("connections the server ended while their clients read", len(cut))
            # A client that was itself held up for a whole bound took nothing meanwhile: the server
            # may end its connection then, rightly.
            paused = [c for c in cut if c.longest_pause >= limit_t - EARLY_SLACK]
            if paused:
                out.figure("  of them after a pause of the client as long as the bound", len(paused))
            for c in cut:
                if c in paused:
                    continue
                out.fail("client %d read steadily and its connection was ended: %s" % (
                    c.port, c.ended or "the server's socket left its open state after %.1f s" % c.server_left))
            reset_close(c.sock for c in clients)
            check_return(out, server, baseline, "after the clients closed")
        common_figures(out, server, mon, baseline)
    finally:
        close_quietly(c.sock for c in clients)
        finish_server(out, server)
    return out
