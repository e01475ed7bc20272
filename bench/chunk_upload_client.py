#!/usr/bin/env python3
"""Uploads one file through the resumable chunked upload and prints the
times of its phases as JSON: {"chunks": s, "complete": s, "total": s}.

usage: chunk_upload_client.py BASE_URL TOKEN FILE TARGET_FOLDER NAME raw|multipart [CHUNK_BYTES]

One keep-alive connection; each chunk is read from the file just before it
is sent."""

import http.client
import json
import os
import sys
import time
import urllib.parse
import uuid


def main():
    base, token, path, folder, name, mode = sys.argv[1:7]
    chunk = int(sys.argv[7]) if len(sys.argv) > 7 else 25 << 20
    url = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=600)
    auth = {"Authorization": "Bearer " + token}

    def call(method, target, body=None, headers=None, want=(200, 201)):
        # The body goes out piece by piece as given: no joined copy of a
        # whole chunk is made on the client.
        parts = [p.encode() if isinstance(p, str) else p for p in (body or [])]
        conn.putrequest(method, target)
        for k, v in dict(auth, **(headers or {})).items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(sum(len(p) for p in parts)))
        conn.endheaders()
        for p in parts:
            conn.send(p)
        resp = conn.getresponse()
        data = resp.read()
        if resp.status not in want:
            sys.exit("%s %s: %d %s" % (method, target, resp.status, data[:200]))
        return json.loads(data) if data else None

    size = os.path.getsize(path)
    count = (size + chunk - 1) // chunk
    t0 = time.monotonic()
    init = call("POST", "/api/files/upload/init",
                [json.dumps({"file_name": name, "target_path": folder, "total_chunks": count,
                            "total_size": size, "chunk_size": chunk})],
                {"Content-Type": "application/json"})
    upload_id = init["upload_id"]
    fd = os.open(path, os.O_RDONLY)
    try:
        for i in range(count):
            data = os.pread(fd, chunk, i * chunk)
            if mode == "raw":
                call("POST", "/api/files/upload/chunk?upload_id=%s&chunk_index=%d" % (upload_id, i), [data],
                     {"Content-Type": "application/octet-stream"})
            else:
                boundary = uuid.uuid4().hex
                head = ("--%s\r\nContent-Disposition: form-data; name=\"upload_id\"\r\n\r\n%s\r\n"
                        "--%s\r\nContent-Disposition: form-data; name=\"chunk_index\"\r\n\r\n%d\r\n"
                        "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"blob\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n"
                        % (boundary, upload_id, boundary, i, boundary)).encode()
                tail = ("\r\n--%s--\r\n" % boundary).encode()
                call("POST", "/api/files/upload/chunk", [head, data, tail],
                     {"Content-Type": "multipart/form-data; boundary=" + boundary})
    finally:
        os.close(fd)
    t1 = time.monotonic()
    call("POST", "/api/files/upload/complete", [json.dumps({"upload_id": upload_id})],
         {"Content-Type": "application/json"})
    t2 = time.monotonic()
    print(json.dumps({"chunks": t1 - t0, "complete": t2 - t1, "total": t2 - t0}))


if __name__ == "__main__":
    main()
