#!/usr/bin/env python3
"""Note listing and search latency at growing note counts, and creation time.

Registers one user on a running server, creates notes of a few hundred
words each through POST /api/notes (several client threads, persistent
connections) until each requested count is reached, and at each count
measures GET /api/notes and two-word GET /api/notes/search one request at a
time from a single connection, printing the median and the 99th percentile.

Standard library only. Usage:
  notes_bench.py --url http://127.0.0.1:8080 [--counts 10000,100000]
                 [--threads 8] [--samples 400]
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

VOCABULARY_SIZE = 20000
WORDS_MIN, WORDS_MAX = 200, 400
PASSWORD = "bench-password-1"


def make_vocabulary(rng):
    """Distinct pronounceable words; word i is drawn with weight 1/(i+1)."""
    syllables = [c + v for c in "bcdfghjklmnprstvz" for v in "aeiou"]
    words, seen = [], set()
    while len(words) < VOCABULARY_SIZE:
        w = "".join(rng.choice(syllables) for _ in range(rng.randint(2, 4)))
        if w not in seen and w.upper() not in ("AND", "OR", "NOT", "NEAR"):
            seen.add(w)
            words.append(w)
    return words


class Text:
    def __init__(self, seed=1):
        rng = random.Random(seed)
        self.words = make_vocabulary(rng)
        weights = [1.0 / (i + 1) for i in range(len(self.words))]
        total = 0.0
        self.cumulative = []
        for w in weights:
            total += w
            self.cumulative.append(total)

    def body(self, rng):
        n = rng.randint(WORDS_MIN, WORDS_MAX)
        words = rng.choices(self.words, cum_weights=self.cumulative, k=n)
        lines = []
        for i in range(0, n, 12):
            lines.append(" ".join(words[i:i + 12]))
        return "# " + " ".join(words[:3]) + "\n\n" + "\n".join(lines) + "\n"

    def title(self, rng):
        return " ".join(rng.choices(self.words[:2000], k=3))


class Client:
    """One persistent connection with a bearer token."""

    def __init__(self, host, port, token_source):
        self.host, self.port = host, port
        self.token_source = token_source
        self.conn = None

    def request(self, method, path, payload=None):
        body = None if payload is None else json.dumps(payload).encode("utf-8")
        for attempt in range(3):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
            headers = {"Authorization": "Bearer " + self.token_source.token()}
            if body is not None:
                headers["Content-Type"] = "application/json"
            try:
                self.conn.request(method, path, body=body, headers=headers)
                resp = self.conn.getresponse()
                data = resp.read()
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    raise
                continue
            if resp.status == 401 and attempt < 2:
                # Access tokens live 15 minutes; a long run logs in again.
                self.token_source.renew()
                continue
            return resp.status, data
        raise RuntimeError("unreachable")


class Session:
    def __init__(self, host, port, username):
        self.host, self.port, self.username = host, port, username
        self.lock = threading.Lock()
        self._token = None
        self._issued = 0.0

    def _post(self, path, payload):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        try:
            conn.request("POST", path, body=json.dumps(payload).encode(),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def register(self):
        status, data = self._post("/api/auth/register", {
            "username": self.username, "email": self.username + "@example.com", "password": PASSWORD})
        if status not in (200, 201):
            sys.exit("register failed: %d %s" % (status, data[:200]))
        self.renew()

    def renew(self):
        with self.lock:
            if self._token and time.monotonic() - self._issued < 5:
                return  # another thread just did
            status, data = self._post("/api/auth/login", {"username": self.username, "password": PASSWORD})
            if status != 200:
                sys.exit("login failed: %d %s" % (status, data[:200]))
            self._token = json.loads(data)["access_token"]
            self._issued = time.monotonic()

    def token(self):
        with self.lock:
            return self._token


def create_notes(session, host, port, text, start, count, threads):
    """Creates notes start..start+count-1; returns the elapsed seconds."""
    next_index = [start]
    lock = threading.Lock()
    errors = []

    def work(seed):
        rng = random.Random(seed)
        client = Client(host, port, session)
        while True:
            with lock:
                i = next_index[0]
                if i >= start + count or errors:
                    return
                next_index[0] += 1
            status, data = client.request("POST", "/api/notes", {"title": text.title(rng), "body": text.body(rng)})
            if status != 201:
                with lock:
                    errors.append("create %d: %d %s" % (i, status, data[:200]))
                return
            if (i + 1) % 10000 == 0:
                print("  ... %d notes" % (i + 1), file=sys.stderr, flush=True)

    began = time.monotonic()
    pool = [threading.Thread(target=work, args=(start * 1000 + t,)) for t in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    if errors:
        sys.exit(errors[0])
    return time.monotonic() - began


def percentile(sorted_values, p):
    k = max(0, min(len(sorted_values) - 1, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


def measure(client, paths, samples):
    """Latency in milliseconds of samples requests cycling through paths."""
    for path in paths[:10]:  # warm-up
        client.request("GET", path)
    times = []
    results = []
    for i in range(samples):
        path = paths[i % len(paths)]
        began = time.perf_counter()
        status, data = client.request("GET", path)
        times.append((time.perf_counter() - began) * 1000.0)
        if status != 200:
            sys.exit("GET %s: %d %s" % (path, status, data[:200]))
        results.append(len(json.loads(data)["notes"]))
    times.sort()
    return statistics.median(times), percentile(times, 99), statistics.mean(results)


def goal_of(path):
    if path.startswith("/api/notes/search"):
        return "<= the raw FTS5 query"
    return "p99 < 20 ms" if "offset=" in path else "p99 < 2 ms"


def summary_row(name, figure, goal):
    """One row of the summary bench/run-all prints (through $BENCH_ROWS)."""
    path = os.environ.get("BENCH_ROWS")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write("%s\t%s\t%s\n" % (name, figure, goal))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--counts", default="10000,100000")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--samples", type=int, default=400)
    args = ap.parse_args()

    u = urllib.parse.urlsplit(args.url)
    host, port = u.hostname, u.port or 80
    counts = sorted(int(c) for c in args.counts.split(","))
    text = Text()
    session = Session(host, port, "bench%d" % random.randrange(10 ** 6))
    session.register()
    reader = Client(host, port, session)
    qrng = random.Random(7)
    # Two-word queries: common words (many matches to rank) and mid-frequency ones.
    common = ["/api/notes/search?" + urllib.parse.urlencode({"q": " ".join(qrng.sample(text.words[:50], 2))})
              for _ in range(50)]
    mid = ["/api/notes/search?" + urllib.parse.urlencode({"q": " ".join(qrng.sample(text.words[200:2000], 2))})
           for _ in range(50)]

    created, create_seconds = 0, 0.0
    rows = []
    for count in counts:
        if count > created:
            print("creating notes %d..%d with %d threads" % (created + 1, count, args.threads), file=sys.stderr)
            create_seconds += create_notes(session, host, port, text, created, count - created, args.threads)
            created = count
        print("notes: %d   create total: %.1f s (%.0f notes/s)"
              % (created, create_seconds, created / create_seconds), flush=True)
        for name, paths in [("GET /api/notes", ["/api/notes"]),
                            ("GET /api/notes?offset=%d" % (count // 2), ["/api/notes?offset=%d" % (count // 2)]),
                            ("search, two common words", common),
                            ("search, two mid-frequency words", mid)]:
            p50, p99, avg = measure(reader, paths, args.samples)
            rows.append((count, name, p50, p99, avg))
            print("  %-40s p50 %8.2f ms   p99 %8.2f ms   (%.1f notes per answer)" % (name, p50, p99, avg),
                  flush=True)
            if count == counts[-1]:
                summary_row("%s, %d notes" % (name, count), "p99 %.2f ms" % p99, goal_of(paths[0]))
    print()
    print("time to create %d notes through the API: %.1f s" % (created, create_seconds))
    summary_row("note creation, %d clients" % args.threads, "%.0f/s" % (created / create_seconds), ">= 2000/s")


if __name__ == "__main__":
    main()
