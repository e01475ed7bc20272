#!/usr/bin/env python3
"""Many idle and slow connections held open against a running server.

Opens --idle keep-alive connections (each made one GET /healthz, then
waits) and --slow connections that send a request head a byte at a time and
never finish it, then measures, each from a fresh connection, GET /healthz
and an authenticated GET /api/files/list (median, 99th percentile, worst),
and reads the server's resident memory, threads and descriptors from /proc.
With --cap-check CAP (the server's connection cap) it instead fills the
server to the cap, first with waiting and then with busy connections, and
reports how long a newcomer waits for its answer and what the answer was.

Standard library only, loopback only, ends by itself. Usage:
  connections.py --url http://127.0.0.1:8080 --pid PID
                 [--idle 10000] [--slow 1000] [--samples 200] [--cap-check CAP]
"""

import argparse
import http.client
import json
import os
import resource
import socket
import statistics
import sys
import time
import urllib.parse

PASSWORD = "bench-password-1"


def proc_figures(pid):
    rss = hwm = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return {"rss_mib": rss, "peak_rss_mib": hwm, "threads": threads, "fds": fds}


def print_figures(label, fig):
    print("%-34s RSS %7.1f MiB (peak %7.1f)  threads %6d  descriptors %6d"
          % (label, fig["rss_mib"], fig["peak_rss_mib"], fig["threads"], fig["fds"]))


def api(host, port, method, path, payload=None, token=None):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        headers = {"Connection": "close"}
        body = None
        if payload is not None:
            body = json.dumps(payload).encode()
            headers["Content-Type"] = "application/json"
        if token:
            headers["Authorization"] = "Bearer " + token
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def timed_request(host, port, path, token=None, timeout=10.0):
    """Seconds from connect to the complete answer, and the status."""
    start = time.perf_counter()
    with socket.create_connection((host, port), timeout=timeout) as s:
        req = "GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n" % path
        if token:
            req += "Authorization: Bearer %s\r\n" % token
        s.sendall((req + "\r\n").encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    elapsed = time.perf_counter() - start
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/1.") else 0
    return elapsed, status


def percentiles(values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(round(0.99 * (len(values) - 1))))]
    return statistics.median(values), p99, values[-1]


def open_idle(host, port, n):
    """n connections that each made one request and wait; stops early (and
    says so) when the server no longer answers a new one within 5 s."""
    socks = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=5)
        socks.append(s)
        try:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError as e:
            print("connection %d got no answer (%s): the server stopped answering"
                  % (len(socks), e.__class__.__name__))
            break
    return socks


def open_slow(host, port, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection((host, port), timeout=30)
        s.setblocking(False)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\nX-Slow: ")
        socks.append(s)
    return socks


def trickle(socks):
    """One more header byte on each slow connection; returns those still open."""
    alive = []
    for s in socks:
        try:
            s.send(b"a")
            alive.append(s)
        except OSError:
            s.close()
    return alive


def still_open(socks):
    n = 0
    for s in socks:
        try:
            s.setblocking(False)
            if s.recv(1, socket.MSG_PEEK) == b"":
                continue
        except BlockingIOError:
            pass
        except OSError:
            continue
        n += 1
    return n


def cap_check(host, port, pid, cap, samples):
    """Newcomers at the cap: first with every connection waiting (one of
    them makes room), then with every connection running a request."""
    def newcomers(label):
        times, statuses = [], {}
        for _ in range(samples):
            try:
                elapsed, st = timed_request(host, port, "/healthz", timeout=5.0)
            except OSError as e:
                elapsed, st = 5.0, "error: %s" % e.__class__.__name__
            times.append(elapsed)
            statuses[st] = statuses.get(st, 0) + 1
        p50, p99, worst = percentiles(times)
        print("%-34s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  answers %s"
              % (label, p50 * 1000, p99 * 1000, worst * 1000,
                 ", ".join("%s: %d" % kv for kv in sorted(statuses.items(), key=str))))

    idle = open_idle(host, port, cap)
    newcomers("newcomer, %d waiting at the cap" % cap)
    for s in idle:
        s.close()
    time.sleep(1.0)
    # Requests whose bodies never finish: each holds its connection busy.
    busy = []
    for _ in range(cap):
        s = socket.create_connection((host, port), timeout=30)
        s.sendall(b"POST /api/auth/refresh HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 100\r\n\r\n{\"refr")
        busy.append(s)
    time.sleep(1.0)
    newcomers("newcomer, %d busy at the cap" % cap)
    print_figures("at the cap", proc_figures(pid))
    for s in busy:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--slow", type=int, default=1000)
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--cap-check", type=int, default=0, metavar="CAP",
                    help="only check newcomers at this connection cap (the server's)")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.idle + args.slow + 100 > hard:
        sys.exit("descriptor limit %d is too small for %d connections" % (hard, args.idle + args.slow))

    u = urllib.parse.urlsplit(args.url)
    host, port = u.hostname, u.port
    status, _ = api(host, port, "POST", "/api/auth/register",
                    {"username": "connbench", "email": "connbench@example.com", "password": PASSWORD})
    status, body = api(host, port, "POST", "/api/auth/login", {"username": "connbench", "password": PASSWORD})
    if status != 200:
        sys.exit("login failed: %d %r" % (status, body[:200]))
    token = json.loads(body)["access_token"]

    if args.cap_check:
        cap_check(host, port, args.pid, args.cap_check, min(args.samples, 50))
        return

    print_figures("server at rest", proc_figures(args.pid))
    t0 = time.monotonic()
    idle = open_idle(host, port, args.idle)
    slow = open_slow(host, port, args.slow)
    print("opened %d idle and %d slow-header connections in %.1f s"
          % (len(idle), len(slow), time.monotonic() - t0))
    print_figures("with the connections open", proc_figures(args.pid))

    health, listing, statuses = [], [], {}
    for i in range(args.samples):
        if i % 20 == 0:
            slow = trickle(slow)
        for path, tok, out in (("/healthz", None, health), ("/api/files/list", token, listing)):
            try:
                elapsed, st = timed_request(host, port, path, tok)
            except OSError as e:
                elapsed, st = 10.0, "error: %s" % e.__class__.__name__
            out.append(elapsed)
            statuses[(path, st)] = statuses.get((path, st), 0) + 1
    for name, values in (("GET /healthz", health), ("GET /api/files/list", listing)):
        p50, p99, worst = percentiles(values)
        print("%-34s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (new connection each)"
              % (name, p50 * 1000, p99 * 1000, worst * 1000))
    print("answers: %s" % ", ".join("%s %s: %d" % (p, s, n) for (p, s), n in sorted(statuses.items(), key=str)))
    print("still open: %d of %d idle, %d of %d slow-header"
          % (still_open(idle), len(idle), still_open(slow), args.slow))
    print_figures("after the requests", proc_figures(args.pid))

    for s in idle + slow:
        s.close()
    time.sleep(2.0)
    print_figures("after the clients left", proc_figures(args.pid))


if __name__ == "__main__":
    main()
