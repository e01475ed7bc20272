#!/usr/bin/env python3
"""Soak: many clients on mixed routes for a bounded time, then memory after
they left.

Each client is a thread with its own account, its own keep-alive connection
and its own loopback source address (127.0.0.x, so the per-address limits
of registration and login are not what is measured). It loops over a mix
of routes: login (at most one per 15 s), note create, list and search, file
upload (4 KiB to 1 MiB), download and listing. While the clients run the
server's resident memory, threads and descriptors are sampled from /proc;
after they stop, the figures are read again at once and after --settle
seconds.

Prints the request rate, errors, latency percentiles (p50, p99) per route
and overall, peak and final resident memory, threads and descriptors.

Standard library only, loopback only, ends by itself. Usage:
  soak.py --url http://127.0.0.1:8080 --pid PID
          [--clients 100] [--duration 60] [--settle 10] [--max-requests N]
"""

import argparse
import http.client
import json
import os
import random
import statistics
import sys
import threading
import time
import urllib.parse
import uuid

PASSWORD = "soak-password-1"
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
         "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango"]


def proc_figures(pid):
    out = {"rss": 0.0, "hwm": 0.0, "threads": 0, "fds": 0}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["rss"] = int(line.split()[1]) / 1024.0
            elif line.startswith("VmHWM:"):
                out["hwm"] = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
    out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return out


class Client:
    def __init__(self, host, port, index, rng):
        self.host, self.port = host, port
        self.source = ("127.0.0.%d" % (10 + index % 240), 0)
        self.name = "soak%d_%s" % (index, uuid.uuid4().hex[:6])
        self.rng = rng
        self.conn = None
        self.token = None
        self.last_login = 0.0
        self.files = []
        self.samples = {}  # route -> [seconds]
        self.errors = {}   # route -> count
        self.requests = 0

    def connect(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=60,
                                                   source_address=self.source)
        return self.conn

    def call(self, route, method, path, body=None, ctype=None, expect=(200,)):
        headers = {}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        if ctype:
            headers["Content-Type"] = ctype
        start = time.perf_counter()
        try:
            conn = self.connect()
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            status = resp.status
            if resp.will_close:
                conn.close()
                self.conn = None
        except (OSError, http.client.HTTPException):
            if self.conn is not None:
                self.conn.close()
            self.conn = None
            status, data = 0, b""
        self.samples.setdefault(route, []).append(time.perf_counter() - start)
        self.requests += 1
        if status not in expect:
            self.errors[route] = self.errors.get(route, 0) + 1
            return None
        return data

    def json_call(self, route, method, path, payload, expect=(200,)):
        return self.call(route, method, path, json.dumps(payload).encode(), "application/json", expect)

    def login(self):
        data = self.json_call("login", "POST", "/api/auth/login",
                              {"username": self.name, "password": PASSWORD})
        self.last_login = time.monotonic()
        if data:
            self.token = json.loads(data)["access_token"]

    def setup(self):
        self.json_call("register", "POST", "/api/auth/register",
                       {"username": self.name, "email": self.name + "@example.com", "password": PASSWORD},
                       expect=(200, 201))
        self.login()

    def text(self, n):
        return " ".join(self.rng.choice(WORDS) for _ in range(n))

    def step(self):
        r = self.rng.random()
        if time.monotonic() - self.last_login > 15.0:
            self.login()
        elif r < 0.20:
            self.json_call("note create", "POST", "/api/notes",
                           {"title": self.text(3), "body": self.text(self.rng.randint(20, 400))},
                           expect=(200, 201))
        elif r < 0.35:
            self.call("note list", "GET", "/api/notes")
        elif r < 0.50:
            q = urllib.parse.urlencode({"q": " ".join(self.rng.sample(WORDS, 2))})
            self.call("note search", "GET", "/api/notes/search?" + q)
        elif r < 0.65:
            size = self.rng.choice([4 << 10, 64 << 10, 256 << 10, 1 << 20])
            name = "f%d.bin" % self.rng.randint(0, 30)
            boundary = "soak" + uuid.uuid4().hex
            body = (b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
                    + name.encode() + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                    + os.urandom(size) + b"\r\n--" + boundary.encode() + b"--\r\n")
            if self.call("file upload", "POST", "/api/files/upload", body,
                         "multipart/form-data; boundary=" + boundary, expect=(200, 201)) is not None:
                if name not in self.files:
                    self.files.append(name)
        elif r < 0.85 and self.files:
            self.call("file download", "GET", "/api/files/download?path=" + self.rng.choice(self.files))
        else:
            self.call("file list", "GET", "/api/files/list")


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--duration", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=10.0)
    ap.add_argument("--max-requests", type=int, default=0, help="stop after this many requests (0: no cap)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    u = urllib.parse.urlsplit(args.url)
    start_fig = proc_figures(args.pid)
    clients = [Client(u.hostname, u.port, i, random.Random(args.seed * 1000 + i)) for i in range(args.clients)]
    for c in clients:
        c.setup()
        c.samples.clear()
        c.errors.clear()
        c.requests = 0

    stop = threading.Event()
    counter = {"n": 0}
    lock = threading.Lock()

    def run(c):
        while not stop.is_set():
            c.step()
            if args.max_requests:
                with lock:
                    counter["n"] += 1
                    if counter["n"] >= args.max_requests:
                        stop.set()

    threads = [threading.Thread(target=run, args=(c,), daemon=True) for c in clients]
    began = time.monotonic()
    for t in threads:
        t.start()
    peak = dict(start_fig)
    while time.monotonic() - began < args.duration and not stop.is_set():
        time.sleep(0.5)
        f = proc_figures(args.pid)
        for k in ("rss", "threads", "fds"):
            peak[k] = max(peak[k], f[k])
    stop.set()
    for t in threads:
        t.join(timeout=120)
    elapsed = time.monotonic() - began
    for c in clients:
        if c.conn is not None:
            c.conn.close()
    at_end = proc_figures(args.pid)
    time.sleep(args.settle)
    settled = proc_figures(args.pid)

    routes = {}
    errors = {}
    total = 0
    for c in clients:
        total += c.requests
        for route, values in c.samples.items():
            routes.setdefault(route, []).extend(values)
        for route, n in c.errors.items():
            errors[route] = errors.get(route, 0) + n
    all_values = [v for values in routes.values() for v in values]
    print("%d clients, %.0f s: %d requests, %.0f req/s, %d errors"
          % (args.clients, elapsed, total, total / elapsed, sum(errors.values())))
    print("%-16s %9s %8s %10s %10s" % ("route", "requests", "errors", "p50 ms", "p99 ms"))
    for route in sorted(routes):
        values = routes[route]
        print("%-16s %9d %8d %10.2f %10.2f" % (route, len(values), errors.get(route, 0),
                                                 statistics.median(values) * 1000,
                                                 percentile(values, 0.99) * 1000))
    if all_values:
        print("%-16s %9d %8d %10.2f %10.2f" % ("all", len(all_values), sum(errors.values()),
                                                 statistics.median(all_values) * 1000,
                                                 percentile(all_values, 0.99) * 1000))
    print("server RSS MiB: start %.1f  peak %.1f  when clients left %.1f  after %.0f s idle %.1f"
          % (start_fig["rss"], max(peak["rss"], at_end["hwm"]), at_end["rss"], args.settle, settled["rss"]))
    print("server threads: start %d  peak %d  after %d" % (start_fig["threads"], peak["threads"], settled["threads"]))
    print("server descriptors: start %d  peak %d  after %d" % (start_fig["fds"], peak["fds"], settled["fds"]))
    return 0 if total else 1


if __name__ == "__main__":
    sys.exit(main())
