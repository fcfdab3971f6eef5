#!/usr/bin/env python3
"""Benchmark of quarrydock against nginx, lighttpd and the ceiling program, in one run.

Starts every server on a loopback port of its own, all serving one generated document root, runs
the workloads W1..W6 against each in turn (the order alternates from one load step to the next, so
that the machine's drift hits all alike) and prints one table, servers as columns, with the ratio
of quarrydock to each peer and to the ceiling, then the targets with their ratios and the spread of
the rounds. Other quarrydock builds can run beside it (--compare), and the servers can be pinned to
cores of their own apart from the load (--server-cpus, --load-cpus, --pin). Python 3 standard
library only; the load comes from ApacheBench (ab, without keep-alive) and curl.
"""

import argparse
import json
import os
import platform
import pwd
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HERE = os.path.dirname(os.path.abspath(__file__))

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB

SMALL_FILE = "1k.txt"
MEDIUM_FILE = "64k.bin"
HUGE_FILE = "1g.bin"
LARGE_FILE = "100m.bin"
LIST_DIR = "list"
LIST_ENTRIES = 1000
RANGE_HEADER = "Range: bytes=1000-1999"
RANGE_LENGTH = 1000

W1_CONCURRENCY = (1, 16, 128, 512)
W3_DOWNLOADS = (1, 8)
IDLE_CONNECTIONS = 1000
IDLE_HOLD_S = 5.0

ALL_SERVERS = ("quarrydock", "nginx", "lighttpd", "ceiling")
PEERS = ("nginx", "lighttpd", "ceiling")
ALL_WORKLOADS = ("W1", "W2", "W3", "W4", "W5", "W6")
# The ceiling answers every request with its canned 1 KiB: it takes part where that is the answer
# asked for (W1) and where only the connections count (W5).
CEILING_WORKLOADS = ("W1", "W5")

CLK_TCK = os.sysconf("SC_CLK_TCK")
# Above this share of their time on a core the ab processes are the limit: every server is then held
# near the same rate, and the ratios say more of ab than of the servers.
LOAD_BUSY_LIMIT = 0.9
# A server pinned to its cores that kept less than this share of them busy while ab was at
# LOAD_HOLD_BUSY or more was waiting for the load: ab, not the server, held its rate.
SERVER_FULL_SHARE = 0.95
LOAD_HOLD_BUSY = 0.8


def say(text):
    print(text, file=sys.stderr, flush=True)


def allowed_cpus():
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:
        return list(range(os.cpu_count() or 1))


def cpu_count():
    return len(allowed_cpus())


def parse_cpus(text):
    """A CPU list as taskset takes it ("2-3", "4,6-9") as a sorted list of numbers."""
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            low, high = part.split("-", 1)
            cpus.update(range(int(low), int(high) + 1))
        else:
            cpus.add(int(part))
    if not cpus:
        raise ValueError(f"no CPU in {text!r}")
    return sorted(cpus)


def cpu_text(cpus):
    """The shortest CPU list text for a sorted list: "2-3", "4-14", "0,2"."""
    parts = []
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else f"{cpus[i]}-{cpus[j]}")
        i = j + 1
    return ",".join(parts)


def split_cpus(cpus):
    """The automatic split of --pin: 2 cores for the servers (1 on a machine of fewer than 8), the rest
    for the load."""
    take = 2 if len(cpus) >= 8 else 1
    if len(cpus) < 2:
        raise ValueError("--pin needs at least 2 cores")
    return cpus[:take], cpus[take:]


# ----------------------------------------------------------------------------------------------
# Document root

def write_file(path, size, block):
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        left = size
        while left > 0:
            piece = block if left >= len(block) else block[:left]
            f.write(piece)
            left -= len(piece)
    os.replace(tmp, path)


def make_document_root(cache_dir):
    """Builds the document root once; the large files stay in the cache directory across runs."""
    root = os.path.join(cache_dir, "root")
    os.makedirs(os.path.join(root, LIST_DIR), exist_ok=True)
    # Real bytes on disk (no holes), so that a read costs what a read of any file costs.
    block = os.urandom(MIB)
    for name, size in ((SMALL_FILE, KIB), (MEDIUM_FILE, 64 * KIB), (LARGE_FILE, 100 * MIB), (HUGE_FILE, GIB)):
        path = os.path.join(root, name)
        if os.path.isfile(path) and os.path.getsize(path) == size:
            continue
        say(f"  writing {path} ({size} bytes)")
        write_file(path, size, b"q" * KIB if size == KIB else block)
    list_dir = os.path.join(root, LIST_DIR)
    for i in range(LIST_ENTRIES):
        path = os.path.join(list_dir, f"entry-{i:04d}.txt")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(b"entry %d\n" % i)
    for name in os.listdir(list_dir):
        if not re.fullmatch(r"entry-\d{4}\.txt", name) or int(name[6:10]) >= LIST_ENTRIES:
            os.remove(os.path.join(list_dir, name))
    return root


def warm_cache(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


# ----------------------------------------------------------------------------------------------
# Processes

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_stat_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    # After the command's closing parenthesis: state is fields[0], utime fields[11], stime fields[12].
    return int(fields[11]) + int(fields[12])


def proc_status(pid):
    rss_kib = 0
    threads = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss_kib = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        pass
    return rss_kib, threads


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid:
            kids.append(int(entry))
    return kids


class Server:
    def __init__(self, name, cmd, port, workdir, stop_signal=signal.SIGTERM, has_workers=False, kind=None):
        self.name = name
        self.kind = kind or name   # "quarrydock" for every quarrydock build
        self.cmd = cmd
        self.port = port
        self.workdir = workdir
        self.stop_signal = stop_signal
        self.has_workers = has_workers
        self.proc = None
        self.out = None
        self.cpus = None           # the cores the server is pinned to; None: those of the bench

    def start(self):
        self.out = open(os.path.join(self.workdir, f"{self.name}.out"), "wb")
        cpus = self.cpus
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        self.proc = subprocess.Popen(self.cmd, cwd=self.workdir, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=pin)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited at start with status {self.proc.returncode}; "
                                   f"see {self.out.name}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    pass
                if not self.has_workers or children_of(self.proc.pid):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not start listening on port {self.port} within 10 s")

    def pids(self):
        pids = [self.proc.pid]
        if self.has_workers:
            pids += children_of(self.proc.pid)
        return pids

    def cpu_seconds(self):
        return sum(proc_stat_ticks(p) for p in self.pids()) / CLK_TCK

    def memory(self):
        rss = 0
        threads = 0
        for p in self.pids():
            r, t = proc_status(p)
            rss += r
            threads += t
        return rss, threads

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(self.stop_signal)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.out:
            self.out.close()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"


def nginx_server(workdir, root, port, workers):
    conf = os.path.join(workdir, "nginx.conf")
    user = ""
    if os.geteuid() == 0:
        # The master runs as root and would hand its workers to another user: keep them ours.
        user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n"
    temp = os.path.join(workdir, "nginx-temp")
    os.makedirs(temp, exist_ok=True)
    with open(conf, "w") as f:
        f.write(f"""{user}worker_processes {workers};
worker_rlimit_nofile 65536;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
    types {{ text/html html; text/plain txt; application/octet-stream bin; }}
    default_type application/octet-stream;
    sendfile on;
    access_log {workdir}/nginx-access.log;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        autoindex on;
    }}
}}
""")
    cmd = [shutil.which("nginx") or "/usr/sbin/nginx", "-p", workdir, "-c", conf,
           "-e", os.path.join(workdir, "nginx-error.log"), "-g", "daemon off;"]
    return Server("nginx", cmd, port, workdir, signal.SIGTERM, has_workers=True)


def lighttpd_server(workdir, root, port):
    conf = os.path.join(workdir, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f"""server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{workdir}/lighttpd-error.log"
server.modules = ("mod_accesslog", "mod_dirlisting")
accesslog.filename = "{workdir}/lighttpd-access.log"
dir-listing.activate = "enable"
server.max-fds = 16384
server.max-connections = 8192
mimetype.assign = (".html" => "text/html", ".txt" => "text/plain", ".bin" => "application/octet-stream")
""")
    cmd = [shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f", conf]
    return Server("lighttpd", cmd, port, workdir, signal.SIGTERM)


def quarrydock_server(binary, workdir, root, port, name="quarrydock"):
    cmd = [binary, "-r", root, "-p", str(port), "-i", "127.0.0.1", "-l", os.path.join(workdir, f"{name}.log")]
    return Server(name, cmd, port, workdir, signal.SIGINT, kind="quarrydock")


def ceiling_server(binary, workdir, port):
    return Server("ceiling", [binary, str(port)], port, workdir, signal.SIGTERM)


def build_quarrydock(build_dir):
    say(f"building quarrydock (Release) in {build_dir}")
    subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir], check=True, stdout=subprocess.DEVNULL)


def build_ceiling(build_dir):
    source = os.path.join(HERE, "ceiling.cpp")
    binary = os.path.join(build_dir, "bench-ceiling")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        os.makedirs(build_dir, exist_ok=True)
        say(f"building {binary}")
        subprocess.run(["g++", "-std=c++20", "-O2", "-pthread", "-Wall", "-Wextra", "-o", binary, source],
                       check=True)
    return binary


# ----------------------------------------------------------------------------------------------
# Clients

def http_get(port, path, extra_header=None, timeout=10.0, limit=16 * MIB, version="1.0"):
    """One request on a fresh connection; gives (status, headers text, body bytes, seconds)."""
    start = time.monotonic()
    request = f"GET /{path} HTTP/{version}\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    if extra_header:
        request += extra_header + "\r\n"
    request += "\r\n"
    data = bytearray()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request.encode())
        deadline = start + timeout
        while len(data) < limit and time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    elapsed = time.monotonic() - start
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    match = re.match(r"HTTP/\d\.\d (\d{3})", lines[0]) if lines else None
    status = int(match.group(1)) if match else 0
    return status, "\r\n".join(lines[1:]), body, elapsed


def split_concurrency(total, procs):
    procs = max(1, min(procs, total))
    base, extra = divmod(total, procs)
    return [base + (1 if i < extra else 0) for i in range(procs)]


def pooled_percentile(runs, q):
    """Percentile q (0..1) of the pooled latencies, from each ab process's 0..100 % table."""
    samples = []
    for run in runs:
        table = run["percentiles"]
        if not table or run["complete"] == 0:
            continue
        weight = run["complete"] / 100.0
        samples += [(table[i], weight) for i in range(100) if i in table]
    if not samples:
        return None
    samples.sort()
    total = sum(w for _, w in samples)
    below = 0.0
    for value, weight in samples:
        if below / total >= q:
            return value
        below += weight
    return samples[-1][0]


def parse_ab(text):
    def number(pattern, default=0.0):
        m = re.search(pattern, text, re.MULTILINE)
        return float(m.group(1)) if m else default
    return {
        "complete": int(number(r"^Complete requests:\s+(\d+)")),
        "failed": int(number(r"^Failed requests:\s+(\d+)")),
        "non2xx": int(number(r"^Non-2xx responses:\s+(\d+)")),
        "write_errors": int(number(r"^Write errors:\s+(\d+)")),
        "rps": number(r"^Requests per second:\s+([\d.]+)"),
        "doc_length": int(number(r"^Document Length:\s+(\d+)", -1)),
        "seconds": number(r"^Time taken for tests:\s+([\d.]+)"),
    }


def run_ab(url, concurrency, seconds, ab_procs, workdir, header=None, expect_length=None):
    """Runs ab for about `seconds` with the concurrency spread over several processes; adds them up.
    `load_busy` is the share of their time the ab processes spent on a core (1: each ran all along)."""
    procs = []
    children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    for i, c in enumerate(split_concurrency(concurrency, ab_procs)):
        csv = os.path.join(workdir, f"ab-{i}.csv")
        cmd = ["ab", "-q", "-r", "-t", str(seconds), "-n", "2000000", "-c", str(c), "-e", csv]
        if header:
            cmd += ["-H", header]
        cmd.append(url)
        out = tempfile.TemporaryFile(dir=workdir)
        procs.append((subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT), out, csv))
    runs = []
    problems = []
    for proc, out, csv in procs:
        try:
            proc.wait(timeout=seconds + 60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            problems.append("ab did not stop")
        out.seek(0)
        text = out.read().decode("latin-1")
        out.close()
        run = parse_ab(text)
        run["percentiles"] = {}
        if proc.returncode != 0:
            last = [l for l in text.strip().splitlines() if l.strip()][-1:] or ["?"]
            problems.append(f"ab exit {proc.returncode}: {last[0]}")
        try:
            with open(csv) as f:
                for line in f:
                    parts = line.strip().split(",")
                    if len(parts) == 2 and parts[0].isdigit():
                        run["percentiles"][int(parts[0])] = float(parts[1])
            os.remove(csv)
        except OSError:
            pass
        runs.append(run)
    wall = time.monotonic() - started
    children_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    # Only the ab processes are waited for between the two counts, so the children's CPU time is theirs.
    ab_cpu = (children_after.ru_utime + children_after.ru_stime) - (children_before.ru_utime + children_before.ru_stime)
    complete = sum(r["complete"] for r in runs)
    errors = sum(r["failed"] + r["non2xx"] + r["write_errors"] for r in runs)
    for r in runs:
        if expect_length is not None and r["complete"] > 0 and r["doc_length"] != expect_length:
            # ab compares every length with the first answer's; a wrong first answer makes all wrong.
            errors += r["complete"]
            problems.append(f"document length {r['doc_length']}, expected {expect_length}")
    return {
        "rps": sum(r["rps"] for r in runs),
        "complete": complete,
        "errors": errors,
        "doc_length": runs[0]["doc_length"] if runs else -1,
        "p50_ms": pooled_percentile(runs, 0.50),
        "p99_ms": pooled_percentile(runs, 0.99),
        "ab_processes": len(runs),
        "load_busy": ab_cpu / (wall * len(procs)) if wall > 0 and procs else None,
        "seconds": wall,
        "problems": problems,
    }


def run_curls(url, count, expect_size, timeout, seconds):
    """Downloads `count` copies at once, again and again until `seconds` have passed (once at least).

    One download of 1 GiB lasts about half a second on loopback, and its rate follows the moment:
    single downloads of one server in one run ranged over 1 800-5 300 MB/s. A round as long as
    the other workloads' load runs takes several of them together."""
    moved = errors = downloads = 0
    elapsed = 0.0
    while True:
        r = run_curl(url, count, expect_size, timeout)
        moved += r["bytes"]
        errors += r["errors"]
        elapsed += r["seconds"]
        downloads += count
        if errors or elapsed >= seconds:
            break
    return {"mb_s": moved / elapsed / 1e6, "errors": errors, "seconds": elapsed, "downloads": downloads}


def run_curl(url, count, expect_size, timeout):
    start = time.monotonic()
    procs = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", str(timeout),
                               "-w", "%{http_code} %{size_download}", url],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
             for _ in range(count)]
    total = 0
    errors = 0
    for p in procs:
        try:
            out, _ = p.communicate(timeout=timeout + 10)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
        parts = out.decode().split()
        if p.returncode != 0 or len(parts) != 2 or parts[0] != "200" or int(float(parts[1])) != expect_size:
            errors += 1
        if len(parts) == 2:
            total += int(float(parts[1]))
    elapsed = time.monotonic() - start
    return {"mb_s": total / elapsed / 1e6, "bytes": total, "errors": errors, "seconds": elapsed}


# ----------------------------------------------------------------------------------------------
# Checks before a load: status and length of one answer

def expected_status(kind, workload):
    if workload == "W4":
        return 201 if kind == "quarrydock" else 200
    if workload == "W6":
        return 206
    return 200


def check_answer(server, workload):
    """One request that the load step then repeats: its status and its body must be right."""
    if workload in ("W1", "W5"):
        path, header, length = SMALL_FILE, None, KIB
    elif workload == "W2":
        path, header, length = MEDIUM_FILE, None, 64 * KIB
    elif workload == "W4":
        path, header, length = LIST_DIR + "/", None, None
    else:
        path, header, length = LARGE_FILE, RANGE_HEADER, RANGE_LENGTH
    try:
        status, _, body, _ = http_get(server.port, path, header)
    except OSError as e:
        return f"request failed: {e}"
    want = expected_status(server.kind, workload)
    if status != want and workload == "W6" and status == 200:
        try:
            if http_get(server.port, path, header, version="1.1")[0] == 206:
                return "n/a: answers a range to HTTP/1.1 only, and ab asks in HTTP/1.0"
        except OSError:
            pass
    if status != want:
        return f"status {status}, expected {want}"
    if length is not None and len(body) != length:
        return f"body of {len(body)} bytes, expected {length}"
    if workload == "W4":
        missing = sum(1 for i in range(LIST_ENTRIES) if b"entry-%04d.txt" % i not in body)
        if missing:
            return f"listing misses {missing} of {LIST_ENTRIES} entries"
    return None


# ----------------------------------------------------------------------------------------------
# Workloads

class Bench:
    def __init__(self, servers, args, workdir):
        self.servers = servers
        self.every = list(servers)                                    # every server, in column order
        self.files = [n for n in servers if servers[n].kind != "ceiling"]  # those that serve files
        self.args = args
        self.workdir = workdir
        self.step = 0
        self.samples = {}   # (workload key, server name) -> one dict per round
        self.results = {}   # (workload key, server name) -> the rounds taken together
        self.notes = []

    def record(self, key, name, r):
        self.samples.setdefault((key, name), []).append(r)

    def rounds(self, names):
        """The server order of every round of one load step (it alternates from step to step)."""
        for _ in range(self.args.rounds):
            yield from self.order(names)

    def finish(self):
        """Takes the median of each figure over the rounds; errors and requests are added up."""
        for key, runs in self.samples.items():
            unmeasured = [r for r in runs if "unmeasured" in r]
            if unmeasured:
                self.results[key] = unmeasured[0]
                continue
            merged = {"rounds": runs}
            for field in runs[0]:
                values = [r[field] for r in runs]
                if field in ("errors", "complete"):
                    merged[field] = sum(values)
                elif all(isinstance(v, (int, float)) for v in values):
                    merged[field] = statistics.median(values)
            self.results[key] = merged
            busy = merged.get("load_busy")
            if busy is not None and busy >= LOAD_BUSY_LIMIT:
                self.notes.append(f"{key[0]} {key[1]}: ab was on a core {busy:.0%} of its time: the rate may be "
                                  f"ab's own limit (give it more processes and cores: --ab-procs, --load-cpus)")
            cores = self.servers[key[1]].cpus
            used = merged.get("server_busy")
            if (cores and used is not None and busy is not None and LOAD_HOLD_BUSY <= busy < LOAD_BUSY_LIMIT
                    and used < SERVER_FULL_SHARE * len(cores)):
                self.notes.append(f"{key[0]} {key[1]}: the server kept {used:.2f} of its {len(cores)} cores busy while ab "
                                  f"was on a core {busy:.0%} of its time: ab may have held the rate (--ab-procs, --load-cpus)")

    def order(self, names):
        """The servers of one load step; every other step takes them in the reverse order."""
        names = [n for n in names if n in self.servers]
        if self.step % 2 == 1:
            names.reverse()
        self.step += 1
        return names

    def settle(self):
        time.sleep(0.3)

    def load(self, key, workload, server, url, concurrency, header=None, expect_length=None):
        problem = check_answer(server, workload)
        if problem:
            self.record(key, server.name, {"unmeasured": "n/a" if problem.startswith("n/a") else "FAIL"})
            self.notes.append(f"{key} {server.name}: {problem}")
            return
        cpu0 = server.cpu_seconds()
        r = run_ab(url, concurrency, self.args.seconds, self.args.ab_procs, self.workdir, header, expect_length)
        self.settle()
        cpu = server.cpu_seconds() - cpu0
        r["cpu_s_per_10k"] = cpu / r["complete"] * 10000 if r["complete"] else None
        # Cores the server kept busy while ab ran: below its cores, the server was not what held the rate.
        r["server_busy"] = cpu / r["seconds"] if r["seconds"] > 0 else None
        self.record(key, server.name, r)
        for p in r["problems"]:
            self.notes.append(f"{key} {server.name}: {p}")
        say(f"  {key:10} {server.name:10} {r['rps']:10.0f} req/s  errors {r['errors']}")

    def warm_up(self):
        for name in self.order(self.every):
            s = self.servers[name]
            run_ab(s.url(SMALL_FILE), 16, 1, self.args.ab_procs, self.workdir)
        self.settle()

    def w1(self):
        for c in W1_CONCURRENCY:
            for name in self.rounds(self.every):
                s = self.servers[name]
                self.load(f"W1 c={c}", "W1", s, s.url(SMALL_FILE), c, expect_length=KIB)

    def w2(self):
        for name in self.rounds(self.files):
            s = self.servers[name]
            self.load("W2", "W2", s, s.url(MEDIUM_FILE), 16, expect_length=64 * KIB)

    def w3(self, root):
        warm_cache(os.path.join(root, HUGE_FILE))
        for n in W3_DOWNLOADS:
            for name in self.rounds(self.files):
                s = self.servers[name]
                r = run_curls(s.url(HUGE_FILE), n, GIB, self.args.curl_timeout, self.args.seconds)
                self.record(f"W3 x{n}", name, r)
                say(f"  W3 x{n:<7} {name:10} {r['mb_s']:10.0f} MB/s   {r['downloads']} downloads  errors {r['errors']}")
                self.settle()

    def w4(self):
        for name in self.rounds(self.files):
            s = self.servers[name]
            self.load("W4", "W4", s, s.url(LIST_DIR + "/"), 16)

    def w5(self):
        for name in self.order(self.every):
            s = self.servers[name]
            r = self.idle_hold(s)
            self.record("W5", name, r)
            say(f"  W5         {name:10} {r['rss_kib'] / 1024:8.1f} MiB  {r['threads']} threads  "
                f"new request {r['new_ms']:.2f} ms  errors {r['errors']}")
            time.sleep(1.0)

    def idle_hold(self, server):
        base_rss, base_threads = server.memory()
        socks = []
        errors = 0
        try:
            for _ in range(IDLE_CONNECTIONS):
                try:
                    socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
                except OSError:
                    errors += 1
            start = time.monotonic()
            peak_rss, peak_threads = base_rss, base_threads
            latencies = []
            while time.monotonic() - start < IDLE_HOLD_S:
                time.sleep(0.5)
                rss, threads = server.memory()
                peak_rss = max(peak_rss, rss)
                peak_threads = max(peak_threads, threads)
                if time.monotonic() - start >= 1.0:
                    try:
                        status, _, body, seconds = http_get(server.port, SMALL_FILE, timeout=5)
                        if status != 200 or len(body) != KIB:
                            errors += 1
                        latencies.append(seconds)
                    except OSError:
                        errors += 1
            # Every idle connection must still be open at the end of the hold.
            for s in socks:
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        errors += 1
                except BlockingIOError:
                    pass
                except OSError:
                    errors += 1
        finally:
            for s in socks:
                s.close()
        return {
            "rss_kib": peak_rss,
            "base_rss_kib": base_rss,
            "per_conn_kib": (peak_rss - base_rss) / max(1, len(socks)),
            "threads": peak_threads,
            "new_ms": max(latencies) * 1000 if latencies else float("nan"),
            "errors": errors,
        }

    def w6(self):
        for name in self.rounds(self.files):
            s = self.servers[name]
            self.load("W6", "W6", s, s.url(LARGE_FILE), 16, header=RANGE_HEADER, expect_length=RANGE_LENGTH)


# ----------------------------------------------------------------------------------------------
# The table

def fmt(value, digits=0):
    if value is None:
        return "-"
    if isinstance(value, float) and value != value:
        return "-"
    if digits == 0:
        return f"{value:.0f}"
    return f"{value:.{digits}f}"


def build_rows(results, every, files):
    """Rows of (label, {server: number}, digits, kind); kind is 'hi' or 'lo' (which is better) or None.
    `every` names all servers, `files` those that serve files."""
    rows = []

    def take(key, field, servers):
        values = {}
        for s in servers:
            r = results.get((key, s))
            if r is None:
                continue
            values[s] = r["unmeasured"] if "unmeasured" in r else r.get(field)
        return values

    def busy_percent(key, servers):
        return {s: (v * 100 if isinstance(v, float) else v) for s, v in take(key, "load_busy", servers).items()}

    def busy_rows(key, servers):
        return [(f"{key} ab busy %", busy_percent(key, servers), 0, None),
                (f"{key} server cores busy", take(key, "server_busy", servers), 2, None)]

    for c in W1_CONCURRENCY:
        key = f"W1 c={c}"
        rows.append((f"{key} req/s", take(key, "rps", every), 0, "hi"))
        rows.append((f"{key} p50 ms", take(key, "p50_ms", every), 3, "lo"))
        rows.append((f"{key} p99 ms", take(key, "p99_ms", every), 3, "lo"))
        rows.append((f"{key} CPU s/10k req", take(key, "cpu_s_per_10k", every), 3, "lo"))
        rows.append((f"{key} errors", take(key, "errors", every), 0, None))
        rows += busy_rows(key, every)
    rows.append(("W2 64KiB c=16 req/s", take("W2", "rps", files), 0, "hi"))
    mb = {s: (v * 64 * KIB / 1e6 if isinstance(v, float) else v) for s, v in take("W2", "rps", files).items()}
    rows.append(("W2 64KiB c=16 MB/s", mb, 0, "hi"))
    rows.append(("W2 errors", take("W2", "errors", files), 0, None))
    rows += busy_rows("W2", files)
    for n in W3_DOWNLOADS:
        rows.append((f"W3 1GiB x{n} MB/s", take(f"W3 x{n}", "mb_s", files), 0, "hi"))
        rows.append((f"W3 x{n} errors", take(f"W3 x{n}", "errors", files), 0, None))
    rows.append(("W4 listing c=16 req/s", take("W4", "rps", files), 0, "hi"))
    rows.append(("W4 page bytes", take("W4", "doc_length", files), 0, None))
    rows.append(("W4 errors", take("W4", "errors", files), 0, None))
    rows += busy_rows("W4", files)
    rss = {s: (v / 1024 if isinstance(v, (int, float)) else v) for s, v in take("W5", "rss_kib", every).items()}
    rows.append((f"W5 RSS MiB, {IDLE_CONNECTIONS} idle", rss, 1, "lo"))
    rows.append(("W5 RSS KiB per idle conn", take("W5", "per_conn_kib", every), 1, "lo"))
    rows.append(("W5 threads", take("W5", "threads", every), 0, "lo"))
    rows.append(("W5 new request ms (max)", take("W5", "new_ms", every), 2, "lo"))
    rows.append(("W5 errors", take("W5", "errors", every), 0, None))
    rows.append(("W6 range c=16 req/s", take("W6", "rps", files), 0, "hi"))
    rows.append(("W6 errors", take("W6", "errors", files), 0, None))
    rows += busy_rows("W6", files)
    return rows


def ratio_columns(servers, kinds):
    """The ratio columns (numerator, denominator): every quarrydock build against each peer, and the
    first build against the others."""
    builds = [s for s in servers if kinds[s] == "quarrydock"]
    peers = [s for s in servers if kinds[s] != "quarrydock"]
    columns = []
    for i, q in enumerate(builds):
        for p in peers:
            if i == 0 or p == "nginx":
                columns.append((q, p))
    for other in builds[1:]:
        columns.append((builds[0], other))
    return columns


def print_table(rows, servers, kinds, out):
    columns = ratio_columns(servers, kinds)
    headers = ["workload / figure"] + list(servers) + [f"{q}/{p}" for q, p in columns]
    lines = []
    for label, values, digits, kind in rows:
        if not any(s in values for s in servers):
            continue
        cells = [label]
        for s in servers:
            v = values.get(s)
            cells.append(v if isinstance(v, str) else fmt(v, digits))
        for qname, p in columns:
            q, v = values.get(qname), values.get(p)
            # No ratio against a figure that rounds to nothing (a peer whose memory did not grow).
            if kind and isinstance(q, (int, float)) and isinstance(v, (int, float)) and v >= 0.5 * 10 ** -digits:
                cells.append(f"{q / v:.2f}")
            else:
                cells.append("")
        if kind == "lo":
            cells[0] += " *"
        lines.append(cells)
    widths = [max(len(str(row[i])) for row in [headers] + lines) for i in range(len(headers))]
    def render(row):
        return "  ".join(str(c).ljust(widths[0]) if i == 0 else str(c).rjust(widths[i]) for i, c in enumerate(row))
    print(render(headers), file=out)
    print("  ".join("-" * w for w in widths), file=out)
    for row in lines:
        print(render(row), file=out)
    print("ratios are of the medians; * marks a figure where lower is better", file=out)


def spread_text(rounds, field):
    """The rounds' spread of one figure: min-max and the width of that range against the median."""
    values = [r.get(field) for r in rounds if isinstance(r.get(field), (int, float))]
    if len(values) < 2:
        return ""
    mid = statistics.median(values)
    width = (max(values) - min(values)) / mid * 100 if mid else 0.0
    return f"{min(values):.4g}-{max(values):.4g} (+-{width / 2:.0f}%)"


# The targets: (label, workload key, field, server compared with, factor, 'hi' or 'lo').
# A 'hi' target is met when quarrydock >= factor x the peer, a 'lo' one when it is <= factor x the peer.
TARGETS = [
    ("W1 c=1 req/s >= 1.3 x nginx", "W1 c=1", "rps", 1.3, "hi"),
    ("W1 c=16 req/s >= 1.3 x nginx", "W1 c=16", "rps", 1.3, "hi"),
    ("W1 c=128 req/s >= 1.3 x nginx", "W1 c=128", "rps", 1.3, "hi"),
    ("W1 c=512 req/s >= 1.3 x nginx", "W1 c=512", "rps", 1.3, "hi"),
    ("W1 c=16 server CPU per request <= 0.8 x nginx", "W1 c=16", "cpu_s_per_10k", 0.8, "lo"),
    ("W1 c=128 server CPU per request <= 0.8 x nginx", "W1 c=128", "cpu_s_per_10k", 0.8, "lo"),
    ("W1 c=512 server CPU per request <= 0.8 x nginx", "W1 c=512", "cpu_s_per_10k", 0.8, "lo"),
    ("W1 c=16 p99 <= nginx", "W1 c=16", "p99_ms", 1.0, "lo"),
    ("W1 c=128 p99 <= nginx", "W1 c=128", "p99_ms", 1.0, "lo"),
    ("W1 c=512 p99 <= nginx", "W1 c=512", "p99_ms", 1.0, "lo"),
    ("W2 req/s >= 1.1 x nginx", "W2", "rps", 1.1, "hi"),
    ("W6 req/s >= 1.1 x nginx", "W6", "rps", 1.1, "hi"),
    ("W3 x1 MB/s >= nginx", "W3 x1", "mb_s", 1.0, "hi"),
    ("W3 x8 MB/s >= nginx", "W3 x8", "mb_s", 1.0, "hi"),
    ("W4 req/s >= 3 x nginx", "W4", "rps", 3.0, "hi"),
]
IDLE_TARGET_KIB = 16


def targets(results, build):
    """The targets of one quarrydock build, each with the ratio of the medians, the range of the
    rounds' own ratios (round i of the build against round i of nginx) and whether it is met."""
    out = []

    def get(key, server):
        r = results.get((key, server))
        if not r or "unmeasured" in r:
            return None
        return r

    header = f"  {'target':44} {'ratio':>7}  {'rounds':>11}  {build:>12}  {'nginx':>12}  spread of {build}; of nginx"
    out.append(header)
    for label, key, field, factor, kind in TARGETS:
        q, n = get(key, build), get(key, "nginx")
        qv = q.get(field) if q else None
        nv = n.get(field) if n else None
        if not isinstance(qv, (int, float)) or not isinstance(nv, (int, float)) or nv == 0:
            out.append(f"  {label:44} {'-':>7}")
            continue
        ratio = qv / nv
        ok = ratio >= factor if kind == "hi" else ratio <= factor
        pairs = [(a.get(field), b.get(field)) for a, b in zip(q["rounds"], n["rounds"])]
        per_round = [a / b for a, b in pairs if isinstance(a, (int, float)) and isinstance(b, (int, float)) and b]
        rounds = f"{min(per_round):.2f}-{max(per_round):.2f}" if per_round else ""
        out.append(f"  {label:44} {ratio:7.3f}  {rounds:>11}  {qv:12.4g}  {nv:12.4g}  "
                   f"{'met' if ok else 'MISSED':6}  {spread_text(q['rounds'], field)}; {spread_text(n['rounds'], field)}")
    per = get("W5", build)
    per = per.get("per_conn_kib") if per else None
    mark = "-" if per is None else ("met" if per <= IDLE_TARGET_KIB else "MISSED")
    out.append(f"  {'W5 RSS KiB per idle connection <= %d' % IDLE_TARGET_KIB:44} {fmt(per, 1):>7}  {'':>11}  "
               f"{'':>12}  {'':>12}  {mark}")
    return out


# ----------------------------------------------------------------------------------------------

def version(cmd):
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
        return p.stdout.decode(errors="replace").strip().splitlines()[0]
    except (OSError, subprocess.TimeoutExpired, IndexError):
        return "?"


def main():
    cpus = allowed_cpus()
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=int, default=3,
                    help="length of each ab load run and of each round of W3's downloads (default 3)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of every load step (W5 excepted); the table shows medians (default 3)")
    ap.add_argument("--ab-procs", type=int,
                    help="ab processes a load run is spread over (default: one per load core when the load "
                         "has cores of its own, else half the cores; 1 to 8)")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-bench"),
                    help="Release build of quarrydock, and where the ceiling program is built")
    ap.add_argument("--quarrydock", help="quarrydock binary to measure (default: build one in --build-dir)")
    ap.add_argument("--compare", action="append", default=[], metavar="NAME=BINARY",
                    help="another quarrydock binary measured beside the first under NAME (repeatable)")
    ap.add_argument("--server-cpus", metavar="LIST",
                    help="cores the servers are pinned to, as taskset takes them (e.g. 2-3)")
    ap.add_argument("--load-cpus", metavar="LIST",
                    help="cores of the load generators (default with --server-cpus: the other cores)")
    ap.add_argument("--pin", action="store_true",
                    help="servers on 2 of the cores (1 on a machine of fewer than 8), the load on the rest")
    ap.add_argument("--cache-dir", default=os.path.join(tempfile.gettempdir(), "quarrydock-bench-data"),
                    help="where the document root (with its 1 GiB file) is made once and kept")
    ap.add_argument("--servers", default=",".join(ALL_SERVERS), help="servers to run, comma-separated")
    ap.add_argument("--workloads", default=",".join(ALL_WORKLOADS), help="workloads to run, e.g. W1,W5")
    ap.add_argument("--curl-timeout", type=int, default=60, help="bound of one W3 download in seconds")
    ap.add_argument("--json", help="also write every figure to this file")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (configs and logs)")
    args = ap.parse_args()

    server_cpus = load_cpus = None
    try:
        if args.pin:
            server_cpus, load_cpus = split_cpus(cpus)
        if args.server_cpus:
            server_cpus = parse_cpus(args.server_cpus)
        if args.load_cpus:
            load_cpus = parse_cpus(args.load_cpus)
    except ValueError as e:
        sys.exit(str(e))
    if server_cpus and not load_cpus:
        load_cpus = [c for c in cpus if c not in server_cpus]
    if load_cpus and not server_cpus:
        server_cpus = [c for c in cpus if c not in load_cpus]
    if server_cpus and (not load_cpus or set(server_cpus) & set(load_cpus)):
        sys.exit("the servers' cores and the load's cores must both be given and apart")
    if load_cpus:
        # The bench itself, ab and curl run on the load's cores; each server is moved to its own.
        os.sched_setaffinity(0, load_cpus)
    load_count = len(load_cpus) if load_cpus else len(cpus)
    server_count = len(server_cpus) if server_cpus else len(cpus)
    if args.ab_procs is None:
        # On cores of its own the load takes one ab process a core: with one per two cores, ab ran at
        # 80-90 % of its time at W1 c128 and c512 while a server that needed less CPU per request than
        # nginx kept only 1.7-1.9 of its 2 cores busy, held by ab. On cores shared with the servers,
        # half of them.
        args.ab_procs = max(1, min(8, load_count if load_cpus else load_count // 2))

    builds = [("quarrydock", args.quarrydock)]
    for item in args.compare:
        name, sep, path = item.partition("=")
        if not sep or not name or not path or name in ALL_SERVERS or name in dict(builds):
            sys.exit(f"--compare wants NAME=BINARY with a new name: {item!r}")
        builds.append((name, os.path.abspath(path)))
    wanted_servers = [s for s in ALL_SERVERS if s in args.servers.split(",")]
    wanted_workloads = [w for w in ALL_WORKLOADS if w in args.workloads.upper().split(",")]
    builders = ["cmake", "ninja"] if args.quarrydock is None else []
    for tool in ["ab", "curl", "g++"] + builders + [s for s in ("nginx", "lighttpd") if s in wanted_servers]:
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"{tool} is missing (apt-get install -y nginx-light lighttpd apache2-utils curl g++ cmake "
                     "ninja-build)")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > 65536:
        hard = 65536
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, hard), hard))

    started = time.monotonic()
    if builds[0][1] is None:
        build_quarrydock(args.build_dir)
        builds[0] = ("quarrydock", os.path.join(args.build_dir, "quarrydock"))
    builds[0] = ("quarrydock", os.path.abspath(builds[0][1]))
    ceiling = build_ceiling(args.build_dir) if "ceiling" in wanted_servers else None
    say(f"document root in {args.cache_dir}")
    root = make_document_root(args.cache_dir)
    warm_cache(os.path.join(root, LARGE_FILE))
    workdir = tempfile.mkdtemp(prefix="quarrydock-bench-")

    makers = {
        "nginx": lambda: nginx_server(workdir, root, free_port(), server_count),
        "lighttpd": lambda: lighttpd_server(workdir, root, free_port()),
        "ceiling": lambda: ceiling_server(ceiling, workdir, free_port()),
    }
    order = []
    for name in wanted_servers:
        if name == "quarrydock":
            for build, path in builds:
                makers[build] = (lambda b, p: lambda: quarrydock_server(p, workdir, root, free_port(), b))(build, path)
                order.append(build)
        else:
            order.append(name)
    servers = {}
    bench = None
    previous = signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    try:
        for name in order:
            servers[name] = makers[name]()
            servers[name].cpus = server_cpus
            servers[name].start()
            say(f"{name} on port {servers[name].port}, pid {servers[name].proc.pid}")
        bench = Bench(servers, args, workdir)
        if "W1" in wanted_workloads or "W2" in wanted_workloads:
            say("warming up")
            bench.warm_up()
        for w in wanted_workloads:
            say(f"{w}")
            if w == "W3":
                bench.w3(root)
            else:
                getattr(bench, w.lower())()
        bench.finish()
    finally:
        for s in servers.values():
            s.stop()
        signal.signal(signal.SIGTERM, previous)
        if args.keep:
            say(f"configs and logs kept in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    elapsed = time.monotonic() - started
    out = sys.stdout
    if server_cpus:
        placing = (f"servers pinned to cores {cpu_text(server_cpus)} ({len(server_cpus)}), "
                   f"load on cores {cpu_text(load_cpus)} ({len(load_cpus)})")
    else:
        placing = f"servers and load share {len(cpus)} cores"
    print(f"\nQuarrydock benchmark: {placing}, {platform.release()}, {args.seconds} s per load run, "
          f"median of {args.rounds} round(s), {args.ab_procs} ab process(es), total {elapsed:.0f} s", file=out)
    tools = []
    if "nginx" in servers:
        tools.append(f"nginx with {server_count} worker(s): {version(['nginx', '-v'])}")
    if "lighttpd" in servers:
        tools.append(version(["lighttpd", "-v"]))
    tools.append(version(["ab", "-V"]))
    print("  " + "; ".join(tools), file=out)
    for build, path in builds:
        if build in servers:
            print(f"  {build}: {path}", file=out)
    print(file=out)
    kinds = {name: s.kind for name, s in servers.items()}
    print_table(build_rows(bench.results, bench.every, bench.files), bench.every, kinds, out)
    if "nginx" in servers:
        for build, _ in builds:
            if build not in servers:
                continue
            print(f"\ntargets of {build} (ratio of the medians to nginx; rounds: the range of the rounds' own "
                  f"ratios; spread: each side's range over its rounds):", file=out)
            for line in targets(bench.results, build):
                print(line, file=out)
    if bench.notes:
        print("\nnotes:", file=out)
        for n in dict.fromkeys(bench.notes):
            print(f"  {n}", file=out)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({f"{k[0]}|{k[1]}": v for k, v in bench.results.items()}, f, indent=1, default=str)


if __name__ == "__main__":
    main()
