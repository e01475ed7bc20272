"""The embedded client over the wire: the compressed forms decompress to
the very bytes of the plain ones, and the first load moves far fewer
bytes when the browser accepts them."""

import gzip
import http.client
import re
import subprocess
import unittest

from harness import ServerTestCase

# Python has no brotli; node's zlib has.
UNBROTLI = ("let c=[];process.stdin.on('data',d=>c.push(d)).on('end',()=>"
            "process.stdout.write(require('zlib').brotliDecompressSync(Buffer.concat(c))))")


def unbrotli(data):
    return subprocess.run(["node", "-e", UNBROTLI], input=data, capture_output=True, check=True,
                          timeout=60).stdout


class CompressedClientTest(ServerTestCase):

    def fetch(self, path, accept=None):
        """GET with exactly the given Accept-Encoding (None: no such header)."""
        conn = self.server.connection()
        try:
            conn.putrequest("GET", path, skip_accept_encoding=True)
            if accept is not None:
                conn.putheader("Accept-Encoding", accept)
            conn.endheaders()
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def first_load(self):
        """The start page and every script and style sheet it names."""
        status, _, page = self.fetch("/")
        self.assertEqual(status, 200)
        assets = sorted(set(re.findall(rb'(?:src|href)="(/assets/[^"]+)"', page)))
        self.assertTrue(any(a.endswith(b".js") for a in assets), page)
        return ["/"] + [a.decode() for a in assets]

    def test_compressed_forms_are_the_same_bytes(self):
        decoders = {"br": unbrotli, "gzip": gzip.decompress}
        for path in self.first_load():
            status, headers, plain = self.fetch(path)
            self.assertEqual(status, 200, path)
            self.assertIsNone(headers.get("Content-Encoding"), path)
            for coding, decode in decoders.items():
                with self.subTest(path=path, coding=coding):
                    status, headers, packed = self.fetch(path, accept=coding)
                    self.assertEqual(status, 200)
                    self.assertEqual(headers.get("Vary"), "Accept-Encoding")
                    if headers.get("Content-Encoding") is None:
                        # Only a file that compression would not shrink.
                        self.assertEqual(packed, plain)
                        continue
                    self.assertEqual(headers.get("Content-Encoding"), coding)
                    self.assertEqual(int(headers.get("Content-Length")), len(packed))
                    self.assertEqual(decode(packed), plain)

    def test_first_load_moves_far_fewer_bytes(self):
        plain = packed = 0
        for path in self.first_load():
            plain += len(self.fetch(path)[2])
            packed += len(self.fetch(path, accept="gzip, deflate, br, zstd")[2])
        print("first load: %d bytes plain, %d compressed (%.2fx fewer)" % (plain, packed, plain / packed))
        # Minified scripts shrink about threefold under brotli; an answer
        # sent plain, or gzip where brotli is accepted, falls well short.
        self.assertGreaterEqual(plain / packed, 2.6)


if __name__ == "__main__":
    unittest.main()
