#!/usr/bin/env python3
"""A phone's first backup: the prepare calls for 10,000 assets, one after
the other on one persistent connection, as a device walks its library.

Registers one user on a running server and sends POST
/api/files/backup/prepare for every asset (distinct content, so each one is
new and answered with a target path), then prepares every asset a second
time (a repeated run before any upload: the same paths come back). Prints
the total time of each round, the rate and the median and 99th percentile
of single calls.

Standard library only. Usage:
  backup_bench.py --url http://127.0.0.1:8080 [--assets 10000]
"""

import argparse
import hashlib
import http.client
import json
import statistics
import sys
import time
import urllib.parse

PASSWORD = "bench-password-1"


def call(conn, method, path, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    resp = conn.getresponse()
    return resp.status, resp.read()


def assets(n):
    base = 1714557600000  # May 2024
    for i in range(n):
        yield {
            "device_id": "pixel-7",
            "source_asset_id": "asset-%06d" % i,
            "original_name": "DCIM/Camera/IMG_%05d.jpg" % i,
            "kind": "image" if i % 10 else "video",
            "size": 2_000_000 + i,
            "content_hash": hashlib.sha256(b"asset %d" % i).hexdigest(),
            "captured_at": base - i * 3_600_000,  # one an hour, back over a year
        }


def round_of(conn, token, items):
    lat = []
    began = time.perf_counter()
    for body in items:
        t = time.perf_counter()
        status, data = call(conn, "POST", "/api/files/backup/prepare", body, token)
        lat.append(time.perf_counter() - t)
        if status != 200:
            sys.exit("prepare failed: %d %s" % (status, data[:200]))
    return time.perf_counter() - began, lat


def report(name, total, lat):
    lat = sorted(lat)
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    print("  %-34s %8.2f s  %8.0f calls/s  median %6.2f ms  p99 %6.2f ms"
          % (name, total, len(lat) / total, statistics.median(lat) * 1000, p99 * 1000))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--assets", type=int, default=10000)
    args = ap.parse_args()
    u = urllib.parse.urlparse(args.url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)

    status, data = call(conn, "POST", "/api/auth/register",
                        {"username": "phone", "email": "phone@example.com", "password": PASSWORD})
    if status not in (200, 201):
        sys.exit("register failed: %d %s" % (status, data[:200]))
    status, data = call(conn, "POST", "/api/auth/login", {"username": "phone", "password": PASSWORD})
    if status != 200:
        sys.exit("login failed: %d %s" % (status, data[:200]))
    token = json.loads(data)["access_token"]

    items = list(assets(args.assets))
    print("backup prepare calls, %d assets, one connection, one call at a time" % len(items))
    total, lat = round_of(conn, token, items)
    report("first backup (all new)", total, lat)
    total2, lat2 = round_of(conn, token, items)
    report("repeated before upload", total2, lat2)
    status, data = call(conn, "GET", "/api/files/backup/status", None, token)
    print("  status: %s" % data.decode())


if __name__ == "__main__":
    main()
