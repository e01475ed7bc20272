#!/usr/bin/env python3
"""Name search at scale: registers one user on a running server, makes the
given number of files in that user's folder on the disk (1,000 folders,
names in Latin and Chinese script), has the server rescan the tree (a
removal through the API asks for one) and waits until the index has them
all. Then times GET /api/files/search for a mix of queries, each several
times, one request at a time on one connection, and the same queries
answered by two peers: `find -iname` over the tree and the index's query
run straight on the database file with Python's sqlite3.

Prints a table, then "key value" lines for the shell script: p50_ms,
p99_ms, find_p50_ms, sqlite_p50_ms, index_s.

Standard library only. Usage:
  file_search_bench.py --url http://127.0.0.1:8080 --data DATA_DIR [--files 100000]
"""

import argparse
import http.client
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import time
import urllib.parse

PASSWORD = "bench-password-1"
ROUNDS = 20

# (query, folder): rare and common substrings, short ones with no
# trigram, other scripts, and a search below one folder.
QUERIES = [
    ("report 0999", ""),
    ("img_", ""),
    ("e", ""),
    ("zz-no-such-name", ""),
    ("\u7167\u7247", ""),
    ("\u5bb6", ""),
    ("REPORT", "album-0500"),
]


def call(conn, method, path, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    resp = conn.getresponse()
    return resp.status, resp.read()


def name_of(i):
    kind = i % 3
    if kind == 0:
        return "IMG_%06d.jpg" % i
    if kind == 1:
        return "Report %06d.pdf" % i
    return "\u5bb6\u5ead\u7167\u7247 %06d.png" % i


def make_tree(root, n):
    for i in range(n):
        folder = os.path.join(root, "album-%04d" % (i % 1000))
        if i < 1000:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name_of(i)), "wb") as f:
            f.write(b"x")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def search_path(q, folder, limit=100):
    path = "/api/files/search?q=" + urllib.parse.quote(q) + "&limit=%d" % limit
    if folder:
        path += "&path=" + urllib.parse.quote(folder)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--files", type=int, default=100000)
    args = ap.parse_args()
    u = urllib.parse.urlparse(args.url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)

    call(conn, "POST", "/api/auth/register", {"username": "finder", "email": "f@example.com", "password": PASSWORD})
    status, data = call(conn, "POST", "/api/auth/login", {"username": "finder", "password": PASSWORD})
    if status != 200:
        sys.exit("login failed: %d %s" % (status, data[:200]))
    token = json.loads(data)["access_token"]
    user_id = json.loads(call(conn, "GET", "/api/auth/me", None, token)[1])["user"]["id"]
    root = os.path.join(args.data, "files", str(user_id))
    os.makedirs(root, exist_ok=True)

    t = time.perf_counter()
    make_tree(root, args.files)
    made = time.perf_counter() - t
    # A removal asks for a rescan of the tree, which fills the index.
    t = time.perf_counter()
    call(conn, "DELETE", "/api/files/delete?path=nothing-here", None, token)
    last = name_of(args.files - 1)
    while True:
        status, data = call(conn, "GET", search_path(last, ""), None, token)
        if status != 200:
            sys.exit("search failed: %d %s" % (status, data[:200]))
        if json.loads(data)["entries"]:
            break
        if time.perf_counter() - t > 600:
            sys.exit("the index did not fill within 10 minutes")
        time.sleep(0.05)
    indexed = time.perf_counter() - t

    print("file name search, %d files in 1,000 folders (made in %.1f s, indexed in %.1f s)"
          % (args.files, made, indexed))
    print("  %-28s %6s %10s %10s %10s %12s" % ("query", "hits", "p50 ms", "p99 ms", "find ms", "sqlite ms"))
    all_lat, find_lat, sql_lat = [], [], []
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(args.data, "orventa.db"), uri=True)
    for q, folder in QUERIES:
        lat = []
        hits = 0
        for _ in range(ROUNDS):
            t = time.perf_counter()
            status, data = call(conn, "GET", search_path(q, folder), None, token)
            lat.append(time.perf_counter() - t)
            if status != 200:
                sys.exit("search failed: %d %s" % (status, data[:200]))
            hits = len(json.loads(data)["entries"])
        all_lat += lat

        # find walks the same folder and stops at nothing: it answers the
        # whole question (every match), unsorted.
        base = os.path.join(root, folder) if folder else root
        f = []
        for _ in range(3):
            t = time.perf_counter()
            subprocess.run(["find", base, "-iname", "*" + q + "*"], stdout=subprocess.DEVNULL, check=True)
            f.append(time.perf_counter() - t)
        find_lat += f

        # The route's own query on the database file, without HTTP; ASCII
        # folding stands in for the server's.
        s = []
        folded = q.lower()
        for _ in range(5):
            t = time.perf_counter()
            if folder:
                db.execute("SELECT path, name, size, is_dir, mod_time_ns FROM file_names WHERE user_id = ? "
                           "AND path >= ? AND path < ? AND instr(folded, ?) > 0 ORDER BY mod_time_ns DESC, path "
                           "LIMIT 100", (user_id, folder + "/", folder + "0", folded)).fetchall()
            else:
                db.execute("SELECT path, name, size, is_dir, mod_time_ns FROM file_names WHERE user_id = ? "
                           "AND instr(folded, ?) > 0 ORDER BY mod_time_ns DESC, path LIMIT 100",
                           (user_id, folded)).fetchall()
            s.append(time.perf_counter() - t)
        sql_lat += s
        label = q + (" in " + folder if folder else "")
        print("  %-28s %6d %10.1f %10.1f %10.1f %12.1f"
              % (label, hits, statistics.median(lat) * 1000, percentile(lat, 0.99) * 1000,
                 statistics.median(f) * 1000, statistics.median(s) * 1000))

    p50 = statistics.median(all_lat) * 1000
    p99 = percentile(all_lat, 0.99) * 1000
    find50 = statistics.median(find_lat) * 1000
    sql50 = statistics.median(sql_lat) * 1000
    print("  all queries: p50 %.1f ms, p99 %.1f ms; find -iname p50 %.1f ms (ratio %.2f); sqlite p50 %.1f ms"
          % (p50, p99, find50, p50 / find50 if find50 else 0, sql50))
    print("p50_ms %.1f" % p50)
    print("p99_ms %.1f" % p99)
    print("find_p50_ms %.1f" % find50)
    print("sqlite_p50_ms %.1f" % sql50)
    print("index_s %.1f" % indexed)


if __name__ == "__main__":
    main()
