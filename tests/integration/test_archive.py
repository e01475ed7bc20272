"""Folders and files as one ZIP archive (GET /api/files/archive), read back
with Python's zipfile: names, contents, stored or deflated entries, what is
left out, the errors, a failure in the middle, and an archive past 4 GiB."""

import http.client
import io
import os
import struct
import subprocess
import time
import zipfile

from files_util import FileClient, quote, user_dir
from harness import ServerTestCase, auth_headers


def archive_query(*paths):
    return "/api/files/archive?" + "&".join("path=" + quote(p) for p in paths)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class ArchiveTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        token = cls.server.register_and_login("zipper")
        cls.files = FileClient(cls.server, token)
        cls.token = token
        cls.uid = cls.files.me()["id"]
        cls.files.list()
        cls.home = user_dir(cls.server, cls.uid)
        cls.text = b"a line of text that deflates well\n" * 2000
        cls.photo = os.urandom(50_000)
        write(os.path.join(cls.home, "docs", "notes.txt"), cls.text)
        write(os.path.join(cls.home, "docs", "photo.JPG"), cls.photo)
        write(os.path.join(cls.home, "docs", "deep", "er", "照片 1.png"), b"\x89PNG fake")
        write(os.path.join(cls.home, "docs", "empty.txt"), b"")
        os.makedirs(os.path.join(cls.home, "docs", "nothing"))
        # A write in flight and a link that points out of the tree.
        write(os.path.join(cls.home, "docs", "x.orventa-0123456789abcdef.tmp"), b"partial")
        write(os.path.join(cls.server.tmp, "secret.txt"), b"not yours")
        os.symlink(os.path.join(cls.server.tmp, "secret.txt"), os.path.join(cls.home, "docs", "link.txt"))
        os.symlink(cls.server.tmp, os.path.join(cls.home, "docs", "linkdir"))
        write(os.path.join(cls.home, "a", "same.txt"), b"first")
        write(os.path.join(cls.home, "b", "same.txt"), b"second")

    def fetch(self, *paths):
        resp = self.files.call("GET", archive_query(*paths))
        self.assertEqual(resp.status, 200, resp.body[:300])
        return resp, zipfile.ZipFile(io.BytesIO(resp.body))

    def test_folder(self):
        resp, z = self.fetch("docs")
        self.assertEqual(resp.header("Content-Type"), "application/zip")
        self.assertEqual(resp.header("Content-Disposition"), "attachment; filename=docs.zip")
        self.assertIsNone(z.testzip())
        self.assertEqual(sorted(z.namelist()), sorted([
            "docs/", "docs/deep/", "docs/deep/er/", "docs/deep/er/照片 1.png", "docs/empty.txt",
            "docs/nothing/", "docs/notes.txt", "docs/photo.JPG"]))
        self.assertEqual(z.read("docs/notes.txt"), self.text)
        self.assertEqual(z.read("docs/photo.JPG"), self.photo)
        self.assertEqual(z.read("docs/deep/er/照片 1.png"), b"\x89PNG fake")
        self.assertEqual(z.read("docs/empty.txt"), b"")
        kinds = {i.filename: i.compress_type for i in z.infolist()}
        self.assertEqual(kinds["docs/notes.txt"], zipfile.ZIP_DEFLATED)
        self.assertEqual(kinds["docs/photo.JPG"], zipfile.ZIP_STORED)
        self.assertEqual(kinds["docs/deep/er/照片 1.png"], zipfile.ZIP_STORED)
        self.assertLess(z.getinfo("docs/notes.txt").compress_size, len(self.text) // 10)

    def test_several_items_and_names(self):
        cases = [
            # (paths, file name of the archive, entries)
            (["docs/notes.txt"], "files.zip", ["notes.txt"]),
            (["a/same.txt", "b/same.txt"], "files.zip", ["same.txt", "same (1).txt"]),
            (["/a/", "docs/deep/er"], "files.zip", ["a/", "a/same.txt", "er/", "er/照片 1.png"]),
            (["docs/../b"], "b.zip", ["b/", "b/same.txt"]),
            (["docs/deep/er"], "er.zip", ["er/", "er/照片 1.png"]),
        ]
        for paths, name, entries in cases:
            with self.subTest(paths=paths):
                resp, z = self.fetch(*paths)
                self.assertEqual(z.namelist(), entries)
                self.assertEqual(resp.header("Content-Disposition"), "attachment; filename=" + name)
        _, z = self.fetch("a/same.txt", "b/same.txt")
        self.assertEqual(z.read("same.txt"), b"first")
        self.assertEqual(z.read("same (1).txt"), b"second")

    def test_errors(self):
        cases = [
            ("/api/files/archive", 400, "path is required"),
            (archive_query(""), 400, "path is required"),
            (archive_query("/"), 400, "path is required"),
            (archive_query("docs", ".."), 400, "path is required"),
            (archive_query(".orventa-uploads"), 400, "invalid path"),
            (archive_query("missing"), 404, "file not found"),
            (archive_query("docs", "missing"), 404, "file not found"),
            (archive_query("docs/x.orventa-0123456789abcdef.tmp"), 404, "file not found"),
            (archive_query("docs/link.txt"), 403, None),
            (archive_query("docs/linkdir"), 403, None),
        ]
        for path, status, message in cases:
            with self.subTest(path=path):
                resp = self.files.call("GET", path)
                self.assertJSON(resp, status)
                if message:
                    self.assertEqual(resp.json()["error"], message)
        self.assertEqual(self.get(archive_query("docs")).status, 401)

    def test_file_that_shrinks_fails_the_transfer(self):
        # Sparse, stored uncompressed: the server writes while we hold back.
        big = os.path.join(self.home, "shrink", "video.mp4")
        os.makedirs(os.path.dirname(big))
        with open(big, "wb") as f:
            f.truncate(512 << 20)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        try:
            conn.request("GET", archive_query("shrink"), headers=auth_headers(self.token))
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertTrue(resp.read(1 << 20))
            os.truncate(big, 1 << 20)
            with self.assertRaises((http.client.IncompleteRead, ConnectionError)):
                while resp.read(1 << 20):
                    pass
        finally:
            conn.close()
        # The server carries on.
        self.assertEqual(self.files.list("shrink").status, 200)


class LargeArchiveTest(ServerTestCase):
    """An archive past 4 GiB from a sparse file: Zip64 sizes and offsets.
    The answer is kept as a sparse file too (runs of zero bytes become a
    hole), so the test costs little disk."""

    def test_zip64(self):
        token = self.server.register_and_login("bigzipper")
        files = FileClient(self.server, token)
        uid = files.me()["id"]
        files.list()
        home = user_dir(self.server, uid)
        big = os.path.join(home, "big", "movie.mkv")
        size = (4 << 30) + (300 << 20)
        os.makedirs(os.path.dirname(big))
        with open(big, "wb") as f:
            f.write(b"HEAD")
            f.seek(size - 4)
            f.write(b"TAIL")
        write(os.path.join(home, "big", "zz-after.txt"), b"past the 4 GiB mark")
        out = os.path.join(self.server.tmp, "answer.zip")
        started = time.monotonic()
        # dd seeks over blocks of zero bytes: the answer lands as a sparse file.
        fetch = subprocess.run(
            "curl -sS --fail -H 'Authorization: Bearer %s' '%s' | dd of='%s' bs=1M iflag=fullblock "
            "conv=sparse status=none; exit ${PIPESTATUS[0]}" % (token, self.server.url(archive_query("big")), out),
            shell=True, executable="/bin/bash", timeout=600)
        self.assertEqual(fetch.returncode, 0)
        total = os.path.getsize(out)
        self.assertGreater(total, 4 << 30)
        try:
            with zipfile.ZipFile(out) as z, open(out, "rb") as raw:
                self.assertEqual(z.namelist(), ["big/", "big/movie.mkv", "big/zz-after.txt"])
                info = z.getinfo("big/movie.mkv")
                self.assertEqual((info.file_size, info.compress_size), (size, size))
                self.assertEqual(info.compress_type, zipfile.ZIP_STORED)
                # The data lies where the local header says, whole.
                raw.seek(info.header_offset)
                local = raw.read(30)
                self.assertEqual(local[:4], b"PK\x03\x04")
                name_len, extra_len = struct.unpack("<HH", local[26:30])
                start = info.header_offset + 30 + name_len + extra_len
                raw.seek(start)
                self.assertEqual(raw.read(4), b"HEAD")
                raw.seek(start + size - 4)
                self.assertEqual(raw.read(4), b"TAIL")
                # An entry past the 4 GiB mark, its CRC checked by zipfile.
                self.assertGreater(z.getinfo("big/zz-after.txt").header_offset, 4 << 30)
                self.assertEqual(z.read("big/zz-after.txt"), b"past the 4 GiB mark")
        finally:
            os.remove(out)
        print("zip64 archive of %d bytes in %.1f s" % (total, time.monotonic() - started))
