#!/usr/bin/env python3
"""Uploads one file to an S3 store as a multipart upload, the way a direct
client does a large file: parts of --part-mib MiB, --in-flight of them at a
time, each read from the file and sent whole, with Signature Version 4 and
an unsigned payload. The store comes from the ORVENTA_S3_* variables.
Prints nothing; exits non-zero on any failure. Standard library only.

  s3_multipart_put.py FILE KEY [--part-mib 16] [--in-flight 2]
"""

import argparse
import concurrent.futures
import datetime
import hashlib
import hmac
import http.client
import os
import re
import sys
import threading
import urllib.parse

UNSIGNED = "UNSIGNED-PAYLOAD"


def quote(s, keep_slash):
    return urllib.parse.quote(s, safe="-_.~" + ("/" if keep_slash else ""))


class Store:
    def __init__(self):
        self.endpoint = urllib.parse.urlsplit(os.environ["ORVENTA_S3_ENDPOINT"])
        self.bucket = os.environ["ORVENTA_S3_BUCKET"]
        self.access = os.environ["ORVENTA_S3_ACCESS_KEY"]
        self.secret = os.environ["ORVENTA_S3_SECRET_KEY"]
        self.region = os.environ.get("ORVENTA_S3_REGION", "us-east-1")
        self.local = threading.local()

    def conn(self):
        if getattr(self.local, "conn", None) is None:
            self.local.conn = http.client.HTTPConnection(self.endpoint.hostname, self.endpoint.port)
        return self.local.conn

    def request(self, method, key, query, body=b""):
        path = "/" + quote(self.bucket, False) + "/" + quote(key, True)
        canonical_query = "&".join(
            quote(k, False) + "=" + quote(v, False) for k, v in sorted(query.items()))
        now = datetime.datetime.now(datetime.timezone.utc)
        amz_date = now.strftime("%Y%m%dT%H%M%SZ")
        host = self.endpoint.netloc
        headers = {"host": host, "x-amz-content-sha256": UNSIGNED, "x-amz-date": amz_date}
        names = ";".join(sorted(headers))
        canonical = "\n".join([
            method, path, canonical_query,
            "".join(f"{k}:{headers[k]}\n" for k in sorted(headers)), names, UNSIGNED])
        scope = f"{amz_date[:8]}/{self.region}/s3/aws4_request"
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        key_bytes = ("AWS4" + self.secret).encode()
        for part in (amz_date[:8], self.region, "s3", "aws4_request"):
            key_bytes = hmac.new(key_bytes, part.encode(), hashlib.sha256).digest()
        signature = hmac.new(key_bytes, to_sign.encode(), hashlib.sha256).hexdigest()
        headers["Authorization"] = (f"AWS4-HMAC-SHA256 Credential={self.access}/{scope}, "
                                    f"SignedHeaders={names}, Signature={signature}")
        headers["Content-Length"] = str(len(body))
        c = self.conn()
        c.request(method, path + ("?" + canonical_query if canonical_query else ""), body=body, headers=headers)
        r = c.getresponse()
        answer = r.read()
        if r.status // 100 != 2:
            sys.exit(f"{method} {key}: {r.status} {answer[:200]!r}")
        return r, answer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("file")
    p.add_argument("key")
    p.add_argument("--part-mib", type=int, default=16)
    p.add_argument("--in-flight", type=int, default=2)
    a = p.parse_args()
    store = Store()
    _, answer = store.request("POST", a.key, {"uploads": ""})
    upload_id = re.search(rb"<UploadId>([^<]+)</UploadId>", answer).group(1).decode()
    size = os.path.getsize(a.file)
    part = a.part_mib << 20
    fd = os.open(a.file, os.O_RDONLY)

    def send(number):
        body = os.pread(fd, part, (number - 1) * part)
        r, _ = store.request("PUT", a.key, {"partNumber": str(number), "uploadId": upload_id}, body)
        return number, r.getheader("ETag")

    numbers = range(1, (size + part - 1) // part + 1)
    with concurrent.futures.ThreadPoolExecutor(a.in_flight) as pool:
        etags = sorted(pool.map(send, numbers))
    done = "".join(f"<Part><PartNumber>{n}</PartNumber><ETag>{e}</ETag></Part>" for n, e in etags)
    store.request("POST", a.key, {"uploadId": upload_id},
                  f"<CompleteMultipartUpload>{done}</CompleteMultipartUpload>".encode())


if __name__ == "__main__":
    main()
