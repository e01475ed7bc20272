"""Resumable chunked upload through the HTTP API of the real binary:
sessions, resumption, raw and multipart chunks, completion, cancellation,
the per-session lock, and hostile input."""

import io
import json
import os
import re
import socket
import threading
import unittest

from auth_util import SECRET, Database
from files_util import FileClient, StoredTree, multipart, tree, user_dir
from harness import ServerTestCase, local_disk_only

MiB = 1 << 20
ID_RE = re.compile(r"^[0-9a-f]{48}$")
UNKNOWN_ID = "0" * 48
UPPER_ID = "A" * 48


def form_with_file_first(fields, data, filename="blob"):
    """A multipart body whose file part comes before the text fields."""
    boundary = "----chunk-file-first"
    _, head = multipart(files=[("file", filename, data)], boundary=boundary)
    head = head[: -len(b"--" + boundary.encode() + b"--\r\n")]
    _, tail = multipart(fields, boundary=boundary)
    return "multipart/form-data; boundary=" + boundary, head + tail


class ChunkClient(FileClient):
    def init(self, file_name="data.bin", target_path="", total_chunks=1, total_size=1, chunk_size=1,
             modified_at=None, **extra):
        body = {"file_name": file_name, "target_path": target_path, "total_chunks": total_chunks,
                "total_size": total_size, "chunk_size": chunk_size}
        if modified_at is not None:
            body["modified_at"] = modified_at
        body.update(extra)
        return self.call("POST", "/api/files/upload/init", json=body)

    def open(self, **desc):
        resp = self.init(**desc)
        assert resp.status in (200, 201), resp.body
        return resp.json()["upload_id"]

    def chunk(self, upload_id, index, data, content_type="application/octet-stream"):
        return self.call("POST", "/api/files/upload/chunk?upload_id=%s&chunk_index=%s" % (upload_id, index),
                         headers={"Content-Type": content_type}, body=data)

    def chunk_form(self, upload_id, index, data, file_first=False, filename="blob"):
        fields = [("upload_id", upload_id), ("chunk_index", str(index))]
        if file_first:
            ctype, body = form_with_file_first(fields, data, filename)
        else:
            ctype, body = multipart(fields, [("file", filename, data)])
        return self.call("POST", "/api/files/upload/chunk", headers={"Content-Type": ctype}, body=body)

    def complete(self, upload_id):
        return self.call("POST", "/api/files/upload/complete", json={"upload_id": upload_id})

    def cancel(self, upload_id):
        return self.call("DELETE", "/api/files/upload/session?upload_id=%s" % upload_id)


class ChunkTestCase(ServerTestCase):
    server_env = {"ORVENTA_JWT_SECRET": SECRET}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ann = ChunkClient(cls.server, cls.server.register_and_login("ann"))
        cls.bob = ChunkClient(cls.server, cls.server.register_and_login("bob"))
        cls.ann_id = cls.ann.me()["id"]
        cls.bob_id = cls.bob.me()["id"]
        cls.db = Database(cls.server)

    def ann_path(self, *parts):
        return os.path.join(user_dir(self.server, self.ann_id), *parts)

    def session_dir(self, upload_id):
        return self.ann_path(".orventa-uploads", upload_id)

    def stored(self):
        return StoredTree(self.server, self.ann_id)

    def session(self, upload_id, *parts):
        """A path in the session's folder, relative to Ann's top."""
        return "/".join((".orventa-uploads", upload_id) + parts)

    def read(self, *parts):
        return self.stored().read(*parts)

    def assertError(self, resp, status, message):
        self.assertJSON(resp, status, {"error": message})

    def assertNoTempFiles(self):
        leftovers = [p for p in tree(user_dir(self.server, self.ann_id)) if p.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def raw_request(self, head, body=b"", close_early=False):
        """Sends a request by hand; returns (status, parsed JSON or None),
        or None when close_early drops the connection after the bytes."""
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=60) as s:
            s.sendall(head.encode("latin-1") + body)
            if close_early:
                return None
            data = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                data += part
        head_bytes, _, payload = data.partition(b"\r\n\r\n")
        status = int(head_bytes.split(b" ", 2)[1])
        return status, (json.loads(payload) if payload else None)

    def chunk_head(self, upload_id, index, extra):
        return ("POST /api/files/upload/chunk?upload_id=%s&chunk_index=%d HTTP/1.1\r\nHost: x\r\n"
                "Authorization: Bearer %s\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n%s\r\n"
                % (upload_id, index, self.ann.token, extra))


class InitTest(ChunkTestCase):
    def test_opening_twice_resumes_the_session(self):
        desc = dict(file_name="movie.mp4", target_path="videos", total_chunks=3, total_size=25, chunk_size=10,
                    modified_at=1700000000000)
        first = self.ann.init(**desc)
        self.assertJSON(first, 201)
        upload_id = first.json()["upload_id"]
        self.assertRegex(upload_id, ID_RE)
        self.assertEqual(first.json()["uploaded_chunks"], [])

        self.assertJSON(self.ann.init(**desc), 200, {"upload_id": upload_id, "uploaded_chunks": []})
        # Another modification time is another file.
        other = self.ann.init(**dict(desc, modified_at=1700000000001))
        self.assertJSON(other, 201)
        self.assertNotEqual(other.json()["upload_id"], upload_id)
        # Another user with the same description gets a session of their own.
        theirs = self.bob.init(**desc)
        self.assertJSON(theirs, 201)
        self.assertNotEqual(theirs.json()["upload_id"], upload_id)

    def test_metadata_file_is_compact_in_member_order(self):
        upload_id = self.ann.open(file_name="a<b>&c.bin", target_path="/x/./y/", total_chunks=2, total_size=30,
                                  chunk_size=20, modified_at=42)
        with io.BytesIO(self.read(self.session(upload_id, "metadata.json"))) as f:
            text = f.read().decode()
        self.assertRegex(text, r'^\{"file_name":"a\\u003cb\\u003e\\u0026c\.bin","target_path":"x/y",'
                               r'"total_chunks":2,"total_size":30,"chunk_size":20,"modified_at":42,'
                               r'"created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}$')

    def test_resumption_reports_chunks_of_their_expected_size(self):
        desc = dict(file_name="r.bin", total_chunks=3, total_size=25, chunk_size=10)
        upload_id = self.ann.open(**desc)
        for index, size in [(0, 10), (1, 10), (2, 5)]:
            self.assertJSON(self.ann.chunk(upload_id, index, b"x" * size), 201)
        self.assertEqual(self.ann.init(**desc).json()["uploaded_chunks"], [0, 1, 2])
        self.assertJSON(self.ann.chunk(upload_id, 0, b"x" * 9), 201)
        self.assertEqual(self.ann.init(**desc).json()["uploaded_chunks"], [1, 2])

    def test_names_and_folders_are_cleaned(self):
        cases = [
            (dict(file_name="dir/a.mp4"), "a.mp4", ""),
            (dict(file_name="C:\\Users\\me\\b.mp4"), "b.mp4", ""),
            (dict(file_name="../../etc/passwd", target_path="../../.."), "passwd", ""),
            (dict(file_name="c.bin", target_path="../x"), "c.bin", "x"),
            (dict(file_name="d.bin", target_path="a\\b/../c"), "d.bin", "a/c"),
            (dict(file_name="e.bin", target_path="docs/.orventa-uploads"), "e.bin", "docs/.orventa-uploads"),
            (dict(file_name="f.bin", target_path=".ORVENTA-UPLOADS"), "f.bin", ".ORVENTA-UPLOADS"),
        ]
        for desc, name, folder in cases:
            with self.subTest(desc=desc):
                upload_id = self.ann.open(**desc)
                with io.StringIO(self.read(self.session(upload_id, "metadata.json")).decode()) as f:
                    meta = json.load(f)
                self.assertEqual((meta["file_name"], meta["target_path"]), (name, folder))

    def test_refused_descriptions(self):
        good = dict(file_name="a.bin", target_path="", total_chunks=1, total_size=1, chunk_size=1)
        cases = [
            (dict(file_name=""), "invalid upload metadata"),
            (dict(total_chunks=0), "invalid upload metadata"),
            (dict(total_size=0), "invalid upload metadata"),
            (dict(chunk_size=0), "invalid upload metadata"),
            (dict(total_chunks="1"), "invalid upload metadata"),
            (dict(modified_at="yesterday"), "invalid upload metadata"),
            (dict(total_chunks=10001), "invalid upload size or chunk count"),
            (dict(total_chunks=-1), "invalid upload size or chunk count"),
            (dict(total_size=(1 << 40) + 1), "invalid upload size or chunk count"),
            (dict(chunk_size=25 * MiB + 1), "invalid upload size or chunk count"),
            (dict(file_name="/"), "invalid file name"),
            (dict(file_name="\\\\"), "invalid file name"),
            (dict(file_name="."), "invalid file name"),
            (dict(file_name="a/.."), "invalid file name"),
            (dict(file_name="a\x00b"), "invalid file name"),
            (dict(file_name="n" * 256), "invalid file name"),
            (dict(file_name=".orventa-uploads"), "invalid file name"),
            (dict(target_path=".orventa-uploads/a"), "invalid target path"),
            (dict(target_path="./.orventa-uploads"), "invalid target path"),
            (dict(target_path="a/../.orventa-uploads"), "invalid target path"),
            (dict(target_path="a\x00b"), "invalid target path"),
        ]
        for change, message in cases:
            with self.subTest(change=change):
                self.assertError(self.ann.init(**dict(good, **change)), 400, message)
        for body in [b"", b"{", b"[]", b'"x"']:
            with self.subTest(body=body):
                resp = self.ann.call("POST", "/api/files/upload/init", body=body,
                                     headers={"Content-Type": "application/json"})
                self.assertError(resp, 400, "invalid upload metadata")
        self.assertJSON(self.ann.init(**dict(good, chunk_size=25 * MiB)), 201)
        self.assertJSON(self.ann.init(**dict(good, total_size=1 << 40, total_chunks=10000)), 201)

    def test_every_route_requires_a_token(self):
        for method, path in [("POST", "/api/files/upload/init"), ("POST", "/api/files/upload/chunk"),
                             ("POST", "/api/files/upload/complete"),
                             ("DELETE", "/api/files/upload/session?upload_id=" + UNKNOWN_ID)]:
            with self.subTest(path=path):
                self.assertEqual(self.request(method, path).status, 401)


class ChunkTest(ChunkTestCase):
    def chunk_file(self, upload_id, index):
        return self.session(upload_id, "chunk-%08d" % index)

    def test_raw_and_multipart_chunks_are_stored(self):
        upload_id = self.ann.open(total_chunks=4, total_size=40, chunk_size=10)
        sends = [
            lambda: self.ann.chunk(upload_id, 0, b"raw-chunk!"),
            lambda: self.ann.chunk(upload_id, 1, b"typed-raw!", "application/octet-stream; charset=binary"),
            lambda: self.ann.chunk_form(upload_id, 2, b"form-chunk"),
            lambda: self.ann.chunk_form(upload_id, 3, b"file-first", file_first=True),
        ]
        for index, send in enumerate(sends):
            with self.subTest(index=index):
                self.assertJSON(send(), 201, {"chunk_index": index, "upload_id": upload_id})
        for index, data in enumerate([b"raw-chunk!", b"typed-raw!", b"form-chunk", b"file-first"]):
            with io.BytesIO(self.read(self.chunk_file(upload_id, index))) as f:
                self.assertEqual(f.read(), data)
        self.assertNoTempFiles()

    def test_a_chunk_sent_again_replaces_the_earlier_copy(self):
        upload_id = self.ann.open(total_chunks=1, total_size=5, chunk_size=5)
        self.assertJSON(self.ann.chunk(upload_id, 0, b"first"), 201)
        self.assertJSON(self.ann.chunk_form(upload_id, 0, b"other"), 201)
        with io.BytesIO(self.read(self.chunk_file(upload_id, 0))) as f:
            self.assertEqual(f.read(), b"other")

    def test_malformed_ids_and_indexes(self):
        upload_id = self.ann.open(total_chunks=2, total_size=2, chunk_size=1)
        bad = [(upload_id.upper(), "0"), (upload_id[:-1], "0"), (upload_id + "0", "0"),
               ("../" + upload_id[3:], "0"), (upload_id, "x"), (upload_id, "1.0"), (upload_id, ""),
               (upload_id, "99999999999999999999")]
        for uid, index in bad:
            with self.subTest(uid=uid, index=index):
                resp = self.ann.call("POST", "/api/files/upload/chunk?upload_id=%s&chunk_index=%s"
                                     % (uid, index), headers={"Content-Type": "application/octet-stream"},
                                     body=b"x")
                self.assertError(resp, 400, "invalid upload id or chunk index")
                fields = [("upload_id", uid), ("chunk_index", index)]
                ctype, body = multipart(fields, [("file", "b", b"x")])
                resp = self.ann.call("POST", "/api/files/upload/chunk", headers={"Content-Type": ctype}, body=body)
                self.assertError(resp, 400, "invalid upload id or chunk index")

    def test_forms_without_readable_fields(self):
        upload_id = self.ann.open(total_chunks=1, total_size=1, chunk_size=1)
        ctype, body = multipart([("upload_id", upload_id), ("chunk_index", "0")], [("file", "b", b"x")])
        cases = [
            ("no fields", *multipart([], [("file", "b", b"x")])),
            ("fields in the query only", ctype, body.replace(b'name="upload_id"', b'name="other"')),
            ("not a form", "text/plain", b"upload_id=%s&chunk_index=0" % upload_id.encode()),
            ("no boundary", "multipart/form-data", body),
            ("cut off before the file", ctype, body[: body.index(b'name="file"')]),
        ]
        for name, content_type, data in cases:
            with self.subTest(name):
                resp = self.ann.call("POST", "/api/files/upload/chunk?upload_id=%s&chunk_index=0" % upload_id,
                                     headers={"Content-Type": content_type}, body=data)
                self.assertError(resp, 400, "invalid upload id or chunk index")

    def test_session_and_index_checks(self):
        upload_id = self.ann.open(total_chunks=3, total_size=3, chunk_size=1)
        self.assertError(self.ann.chunk(UNKNOWN_ID, 0, b"x"), 404, "upload session not found")
        self.assertError(self.ann.chunk_form(UNKNOWN_ID, 0, b"x", file_first=True), 404, "upload session not found")
        for index in (3, -1, "+3"):
            with self.subTest(index=index):
                query_index = str(index).replace("+", "%2B")
                self.assertError(self.ann.chunk(upload_id, query_index, b"x"), 400, "chunk index out of range")
                self.assertError(self.ann.chunk_form(upload_id, index, b"x"), 400, "chunk index out of range")
        # Another user cannot reach the session.
        self.assertError(self.bob.chunk(upload_id, 0, b"x"), 404, "upload session not found")
        self.assertFalse(self.stored().exists(self.chunk_file(upload_id, 0)))

    def test_chunk_sizes(self):
        upload_id = self.ann.open(total_chunks=2, total_size=2, chunk_size=1)
        self.assertJSON(self.ann.chunk(upload_id, 0, b"k"), 201)

        # Raw: no declared length, a zero length, or more than 25 MiB.
        chunked = self.chunk_head(upload_id, 0, "Transfer-Encoding: chunked\r\n")
        self.assertEqual(self.raw_request(chunked, b"1\r\nz\r\n0\r\n\r\n"), (400, {"error": "invalid chunk size"}))
        self.assertEqual(self.raw_request(self.chunk_head(upload_id, 0, "Content-Length: 0\r\n")),
                         (400, {"error": "invalid chunk size"}))
        # Refused from the header alone, before any body byte is sent.
        self.assertEqual(self.raw_request(self.chunk_head(upload_id, 0, "Content-Length: %d\r\n" % (25 * MiB + 1))),
                         (400, {"error": "invalid chunk size"}))

        # Multipart: no file part, an empty one, or more than 25 MiB.
        ctype, body = multipart([("upload_id", upload_id), ("chunk_index", "0")])
        self.assertError(self.ann.call("POST", "/api/files/upload/chunk", headers={"Content-Type": ctype}, body=body),
                         400, "file is required")
        ctype, body = multipart([("upload_id", upload_id), ("chunk_index", "0"), ("file", "not a file part")])
        self.assertError(self.ann.call("POST", "/api/files/upload/chunk", headers={"Content-Type": ctype}, body=body),
                         400, "file is required")
        for file_first in (False, True):
            with self.subTest(file_first=file_first):
                self.assertError(self.ann.chunk_form(upload_id, 0, b"", file_first=file_first),
                                 400, "invalid chunk size")
                self.assertError(self.ann.chunk_form(upload_id, 0, b"y" * (25 * MiB + 1), file_first=file_first),
                                 400, "invalid chunk size")
        # A chunk of exactly 25 MiB is fine.
        self.assertJSON(self.ann.chunk_form(upload_id, 1, b"z" * (25 * MiB)), 201)

        # None of the refused chunks touched the stored one.
        with io.BytesIO(self.read(self.chunk_file(upload_id, 0))) as f:
            self.assertEqual(f.read(), b"k")
        self.assertNoTempFiles()

    def test_a_client_that_leaves_mid_chunk_stores_nothing(self):
        upload_id = self.ann.open(total_chunks=1, total_size=1000, chunk_size=1000)
        self.assertJSON(self.ann.chunk(upload_id, 0, b"a" * 1000), 201)
        self.raw_request(self.chunk_head(upload_id, 0, "Content-Length: 1000\r\n"), b"b" * 400, close_early=True)
        ctype, body = multipart([("upload_id", upload_id), ("chunk_index", "0")], [("file", "b", b"c" * 1000)])
        head = ("POST /api/files/upload/chunk HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                "Content-Type: %s\r\nContent-Length: %d\r\n\r\n" % (self.ann.token, ctype, len(body)))
        self.raw_request(head, body[:-300], close_early=True)
        # Both cut-off chunks were dropped: the first copy is still there.
        self.assertJSON(self.ann.init(file_name="data.bin", total_chunks=1, total_size=1000, chunk_size=1000), 200,
                        {"upload_id": upload_id, "uploaded_chunks": [0]})
        self.assertJSON(self.ann.complete(upload_id), 201)
        self.assertEqual(self.read("data.bin"), b"a" * 1000)
        self.assertNoTempFiles()


class CompleteTest(ChunkTestCase):
    def upload(self, client, data, chunk_size, order=None, **desc):
        chunks = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)]
        upload_id = client.open(total_chunks=len(chunks), total_size=len(data), chunk_size=chunk_size, **desc)
        for index in (order or range(len(chunks))):
            resp = client.chunk(upload_id, index, chunks[index])
            assert resp.status == 201, resp.body
        return upload_id

    def test_chunks_in_any_order_make_the_file(self):
        data = os.urandom(25)
        upload_id = self.upload(self.ann, data, 10, order=[2, 0, 1], file_name="big.bin", target_path="/docs/")
        self.assertJSON(self.ann.complete(upload_id), 201, {"path": "docs/big.bin", "size": 25})
        self.assertEqual(self.read("docs", "big.bin"), data)
        self.assertFalse(self.stored().exists(self.session(upload_id)))
        self.assertError(self.ann.complete(upload_id), 404, "upload session not found")
        self.assertNoTempFiles()

    def test_a_file_at_the_top_of_the_tree(self):
        upload_id = self.upload(self.ann, b"top", 3, file_name="top.txt")
        self.assertJSON(self.ann.complete(upload_id), 201, {"path": "top.txt", "size": 3})
        self.assertEqual(self.read("top.txt"), b"top")

    def test_validation_messages(self):
        upload_id = self.upload(self.ann, b"a" * 40, 10, order=[0, 1, 3], file_name="v1.bin")
        self.assertError(self.ann.complete(upload_id), 400, "chunk 2 is missing")
        # Chunks of 10, 10 and 10 bytes for a file of 25.
        upload_id = self.ann.open(file_name="v2.bin", total_chunks=3, total_size=25, chunk_size=10)
        for index in range(3):
            self.ann.chunk(upload_id, index, b"b" * 10)
        self.assertError(self.ann.complete(upload_id), 400, "uploaded size mismatch: got 30, want 25")
        # A failed session stays, and can still be put right and completed.
        self.assertJSON(self.ann.chunk(upload_id, 2, b"b" * 5), 201)
        self.assertJSON(self.ann.complete(upload_id), 201, {"path": "v2.bin", "size": 25})

    def test_malformed_completion_requests(self):
        for body in [b"", b"{}", b'{"upload_id": ""}', b'{"upload_id": 5}',
                     json.dumps({"upload_id": UPPER_ID}).encode(),
                     json.dumps({"upload_id": "../" + UNKNOWN_ID[3:]}).encode()]:
            with self.subTest(body=body):
                resp = self.ann.call("POST", "/api/files/upload/complete", body=body,
                                     headers={"Content-Type": "application/json"})
                self.assertError(resp, 400, "invalid upload id")
        self.assertError(self.ann.complete(UNKNOWN_ID), 404, "upload session not found")

    def test_completion_replaces_a_file_and_a_failed_one_keeps_it(self):
        self.ann.upload("keep.bin", b"previous")
        upload_id = self.upload(self.ann, b"0123456789", 4, file_name="keep.bin", order=[0, 1])
        self.assertError(self.ann.complete(upload_id), 400, "chunk 2 is missing")
        self.assertEqual(self.read("keep.bin"), b"previous")
        self.ann.chunk(upload_id, 2, b"89")
        self.assertJSON(self.ann.complete(upload_id), 201, {"path": "keep.bin", "size": 10})
        self.assertEqual(self.read("keep.bin"), b"0123456789")

    @local_disk_only("plants a folder on the disk")
    def test_assembly_that_cannot_be_stored_keeps_target_and_session(self):
        # A folder stands where the file should go: the final rename fails.
        os.makedirs(self.ann_path("blocked.bin", "inside"))
        upload_id = self.upload(self.ann, b"abcdef", 3, file_name="blocked.bin")
        self.assertError(self.ann.complete(upload_id), 500, "failed to assemble upload")
        self.assertTrue(os.path.isdir(self.ann_path("blocked.bin", "inside")))
        self.assertTrue(os.path.exists(os.path.join(self.session_dir(upload_id), "chunk-00000001")))
        self.assertNoTempFiles()

    def test_completion_indexes_media_with_the_capture_time(self):
        upload_id = self.upload(self.ann, b"\xff\xd8 not really a jpeg", 8, file_name="Photo.JPG",
                                target_path="pics", modified_at=1700000000999)
        self.assertJSON(self.ann.complete(upload_id), 201)
        rows = self.db.query("SELECT path, kind, original_time FROM media_assets WHERE user_id = ? AND path = ?",
                             (self.ann_id, "pics/Photo.JPG"))
        self.assertEqual(rows, [("pics/Photo.JPG", "image", "2023-11-14T22:13:20Z")])

    def test_sessions_of_another_user_are_out_of_reach(self):
        upload_id = self.upload(self.ann, b"mine", 4, file_name="mine.bin")
        self.assertError(self.bob.complete(upload_id), 404, "upload session not found")
        self.assertEqual(self.bob.cancel(upload_id).status, 204)
        self.assertTrue(self.stored().isdir(self.session(upload_id)))
        self.assertJSON(self.ann.complete(upload_id), 201)

    @local_disk_only("plants links on the disk")
    def test_planted_links_lead_nowhere(self):
        # A chunk that is a link out of the user's folder counts as missing.
        upload_id = self.ann.open(file_name="linked.bin", total_chunks=1, total_size=4, chunk_size=4)
        os.symlink("/etc/hostname", os.path.join(self.session_dir(upload_id), "chunk-00000000"))
        self.assertError(self.ann.complete(upload_id), 400, "chunk 0 is missing")
        self.assertFalse(os.path.exists(self.ann_path("linked.bin")))

    def test_simultaneous_completions_assemble_once(self):
        data = os.urandom(3 * 1000)
        upload_id = self.upload(self.ann, data, 1000, file_name="once.bin")
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.ann.complete(upload_id))) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(r.status for r in results), [201, 404, 404, 404])
        self.assertEqual(self.read("once.bin"), data)

    def test_parallel_chunks_then_completion(self):
        chunk = 64 * 1024
        data = os.urandom(16 * chunk)
        upload_id = self.ann.open(file_name="parallel.bin", total_chunks=16, total_size=len(data), chunk_size=chunk)
        statuses = []

        def send(indexes):
            for i in indexes:
                # Every chunk twice, from two threads, in two forms.
                statuses.append(self.ann.chunk(upload_id, i, data[i * chunk:(i + 1) * chunk]).status)
                statuses.append(self.ann.chunk_form(upload_id, i, data[i * chunk:(i + 1) * chunk]).status)

        threads = [threading.Thread(target=send, args=(range(k, 16, 2),)) for k in (0, 1, 0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(set(statuses), {201})
        self.assertJSON(self.ann.complete(upload_id), 201)
        self.assertEqual(self.read("parallel.bin"), data)
        self.assertNoTempFiles()


class CancelTest(ChunkTestCase):
    def test_cancel_removes_the_session(self):
        upload_id = self.ann.open(file_name="gone.bin", total_chunks=2, total_size=2, chunk_size=1)
        self.ann.chunk(upload_id, 0, b"x")
        resp = self.ann.cancel(upload_id)
        self.assertEqual(resp.status, 204)
        self.assertEqual(resp.body, b"")
        self.assertFalse(self.stored().exists(self.session(upload_id)))
        self.assertError(self.ann.chunk(upload_id, 1, b"y"), 404, "upload session not found")
        self.assertError(self.ann.complete(upload_id), 404, "upload session not found")
        # Opening the same description again makes a fresh session.
        again = self.ann.init(file_name="gone.bin", total_chunks=2, total_size=2, chunk_size=1)
        self.assertJSON(again, 201)
        self.assertNotEqual(again.json()["upload_id"], upload_id)

    def test_unknown_and_malformed_ids(self):
        self.assertEqual(self.ann.cancel(UNKNOWN_ID).status, 204)
        for bad in ["", "abc", UPPER_ID, "..%2F" + UNKNOWN_ID[3:], UNKNOWN_ID + "%00"]:
            with self.subTest(bad=bad):
                self.assertError(self.ann.cancel(bad), 400, "invalid upload id")


@local_disk_only("plants links on the disk")
class PlantedUploadFolderTest(ChunkTestCase):
    def test_a_linked_upload_folder_is_never_followed(self):
        # The reserved folder itself is a link into another user's tree: the
        # link is removed (never followed) and a folder of her own made.
        bob_dir = user_dir(self.server, self.bob_id)
        os.makedirs(bob_dir, exist_ok=True)
        os.makedirs(self.ann_path(), exist_ok=True)
        os.symlink(bob_dir, self.ann_path(".orventa-uploads"))
        before = tree(bob_dir)
        self.assertJSON(self.ann.init(file_name="x.bin"), 201)
        self.assertFalse(os.path.islink(self.ann_path(".orventa-uploads")))
        self.assertTrue(os.path.isdir(self.ann_path(".orventa-uploads")))
        self.assertEqual(tree(bob_dir), before)


if __name__ == "__main__":
    unittest.main()
