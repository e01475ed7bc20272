"""File endpoints through the HTTP API of the real binary: listing, upload,
delete, mkdir, downloads, stream tickets, and hostile input."""

import email.utils
import os
import re
import socket
import threading
import time
import unittest
import urllib.parse

from auth_util import SECRET, Database, forge
from files_util import FileClient, StoredTree, multipart, quote, tree, user_dir
from harness import ServerTestCase, local_disk_only


class FilesTestCase(ServerTestCase):
    server_env = {"ORVENTA_JWT_SECRET": SECRET}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ann = FileClient(cls.server, cls.server.register_and_login("ann"))
        cls.bob = FileClient(cls.server, cls.server.register_and_login("bob"))
        cls.ann_id = cls.ann.me()["id"]
        cls.bob_id = cls.bob.me()["id"]
        cls.db = Database(cls.server)

    def ann_dir(self, *parts):
        return os.path.join(user_dir(self.server, self.ann_id), *parts)

    def stored(self):
        return StoredTree(self.server, self.ann_id)

    def read(self, *parts):
        return self.stored().read(*parts)

    def upload_ok(self, client, filename, data, **kwargs):
        resp = client.upload(filename, data, **kwargs)
        self.assertJSON(resp, 201)
        return resp.json()

    def temp_leftovers(self, root):
        return [p for p in tree(root) if re.search(r"\.orventa-[0-9a-f]{16}\.tmp$", p)]


class ListUploadTest(FilesTestCase):
    def test_every_route_requires_a_token(self):
        for method, path in [("GET", "/api/files/list"), ("POST", "/api/files/upload"),
                             ("GET", "/api/files/download?path=a"), ("DELETE", "/api/files/delete?path=a"),
                             ("POST", "/api/files/mkdir"), ("GET", "/api/files/stream-ticket?path=a")]:
            with self.subTest(method=method, path=path):
                self.assertEqual(self.request(method, path).status, 401)

    def test_upload_list_download(self):
        data = b"hello <world> & you\n"
        self.assertEqual(self.upload_ok(self.ann, "a.txt", data, path="docs"), {"path": "docs/a.txt", "size": len(data)})
        self.assertEqual(self.read("docs", "a.txt"), data)

        resp = self.ann.list("docs")
        self.assertJSON(resp, 200)
        body = resp.json()
        self.assertEqual(list(body), ["entries", "path"])
        self.assertEqual(body["path"], "docs")
        entry = body["entries"][0]
        self.assertEqual(list(entry), ["name", "path", "size", "is_dir", "mod_time"])
        self.assertEqual(entry["name"], "a.txt")
        self.assertEqual(entry["path"], "docs/a.txt")
        self.assertEqual(entry["size"], len(data))
        self.assertFalse(entry["is_dir"])
        self.assertRegex(entry["mod_time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        resp = self.ann.download("docs/a.txt")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.body, data)
        self.assertEqual(resp.header("Content-Disposition"), "attachment; filename=a.txt")
        self.assertEqual(resp.header("Accept-Ranges"), "bytes")
        self.assertEqual(resp.header("Content-Length"), str(len(data)))
        self.assertIsNotNone(resp.header("Last-Modified"))
        self.assertIsNone(resp.header("ETag"))

    def test_fields_after_the_file_part(self):
        self.assertEqual(self.upload_ok(self.ann, "late.txt", b"late", path="after", file_first=True)["path"],
                         "after/late.txt")
        self.assertEqual(self.read("after", "late.txt"), b"late")

    def test_large_upload_is_stored_whole(self):
        # Larger than what the form keeps in memory.
        data = os.urandom(1 << 20) * 40
        self.assertEqual(self.upload_ok(self.ann, "big.bin", data, path="big")["size"], len(data))
        self.assertEqual(self.read("big", "big.bin"), data)
        self.assertEqual(self.temp_leftovers(self.ann_dir()), [])

    def test_upload_target_paths(self):
        cases = [
            ("docs/../pics", "a.jpg", "pics/a.jpg"),
            (None, "C:\\Users\\ann\\photo.jpg", "photo.jpg"),
            ("x", "dir/sub/b.txt", "x/b.txt"),
            ("", "top.txt", "top.txt"),
        ]
        for folder, filename, want in cases:
            with self.subTest(folder=folder, filename=filename):
                self.assertEqual(self.upload_ok(self.ann, filename, b"1", path=folder)["path"], want)
                self.assertEqual(self.read(*want.split("/")), b"1")

    def test_upload_replaces_same_name(self):
        self.upload_ok(self.ann, "r.txt", b"first version", path="rep")
        self.upload_ok(self.ann, "r.txt", b"second", path="rep")
        self.assertEqual(self.read("rep", "r.txt"), b"second")
        self.assertEqual(self.stored().tree("rep"), ["r.txt"])

    def test_upload_bad_forms(self):
        ctype, body = multipart([("path", "x")], [("other", "a.txt", b"a")])
        cases = [
            ({"Content-Type": "application/json"}, b"{}"),
            ({"Content-Type": "multipart/form-data"}, b"--x--\r\n"),  # no boundary
            ({"Content-Type": ctype}, body),  # no part named file
            ({"Content-Type": "multipart/form-data; boundary=zz"}, b"--zz\r\nContent-Disposition: form-data; "
                                                                   b"name=\"file\"; filename=\"trunc.txt\"\r\n\r\ntrunc"),
        ]
        for headers, body in cases:
            with self.subTest(headers=headers):
                self.assertJSON(self.ann.call("POST", "/api/files/upload", headers=headers, body=body), 400,
                                {"error": "file is required"})
        self.assertFalse(self.stored().exists("trunc.txt"))

    def test_form_broken_after_the_file_part_stores_nothing(self):
        # The folder comes first, so a store that takes the part as it
        # arrives has sent it on before the form turns out broken.
        self.upload_ok(self.ann, "b.bin", b"old", path="broken")
        data = os.urandom(1 << 20) * 9
        head = (b"--zz\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nbroken\r\n"
                b"--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n\r\n")
        cases = [
            ("no closing delimiter", b"\r\n--zz\r\n"),
            ("a broken part header after the part", b"\r\n--zz\r\nnot a header\r\n\r\nx\r\n--zz--\r\n"),
            ("a field over the limit after the part",
             b"\r\n--zz\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + b"v" * (10 << 20) +
             b"\r\n\r\n--zz--\r\n"),
        ]
        for name, tail in cases:
            for target in [b"b.bin", b"new.bin"]:
                with self.subTest(case=name, target=target):
                    resp = self.ann.call("POST", "/api/files/upload", body=head % target + data + tail,
                                         headers={"Content-Type": "multipart/form-data; boundary=zz"})
                    self.assertJSON(resp, 400, {"error": "file is required"})
                    self.assertEqual(self.stored().tree("broken"), ["b.bin"])
                    self.assertEqual(self.read("broken", "b.bin"), b"old")
        # A sound form with a field after the streamed part is stored.
        ctype, body = multipart([("path", "broken")], [("file", "late.bin", data)], boundary="yy")
        body = body[: -len(b"--yy--\r\n")] + b"--yy\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ny\r\n--yy--\r\n"
        resp = self.ann.call("POST", "/api/files/upload", headers={"Content-Type": ctype}, body=body)
        self.assertJSON(resp, 201, {"path": "broken/late.bin", "size": len(data)})
        self.assertEqual(self.read("broken", "late.bin"), data)

    @local_disk_only("plants folders on the disk")
    def test_list_top_leaves_out_the_upload_folder(self):
        os.makedirs(self.ann_dir(".orventa-uploads", "x"), exist_ok=True)
        os.makedirs(self.ann_dir(".ORVENTA-UPLOADS"), exist_ok=True)
        self.upload_ok(self.ann, "t.txt", b"t")
        for path, prefix in [(None, ""), ("", ""), (".", ""), ("/", "/")]:
            with self.subTest(path=path):
                resp = self.ann.list(path)
                self.assertJSON(resp, 200)
                names = [e["name"] for e in resp.json()["entries"]]
                self.assertNotIn(".orventa-uploads", names)
                self.assertIn(".ORVENTA-UPLOADS", names)
                self.assertIn(prefix + "t.txt", [e["path"] for e in resp.json()["entries"]])
                self.assertEqual(resp.json()["path"], path or "")
        self.assertJSON(self.ann.list(".ORVENTA-UPLOADS"), 200, {"entries": [], "path": ".ORVENTA-UPLOADS"})

    def test_list_missing_folder_creates_it(self):
        self.assertJSON(self.ann.list("fresh/new"), 200, {"entries": [], "path": "fresh/new"})
        self.assertTrue(self.stored().isdir("fresh", "new"))

    def test_list_a_file_fails(self):
        self.upload_ok(self.ann, "plain.txt", b"p")
        resp = self.ann.list("plain.txt")
        self.assertJSON(resp, 500)
        self.assertNotIn(self.server.data_dir, resp.json()["error"])

    def test_reserved_paths(self):
        for path in [".orventa-uploads", "./.orventa-uploads/x", "a/../.orventa-uploads", "/.orventa-uploads",
                     ".orventa-uploads\\y"]:
            with self.subTest(path=path):
                invalid = {"error": "invalid path"}
                self.assertJSON(self.ann.list(path), 400, invalid)
                self.assertJSON(self.ann.upload("a.txt", b"a", path=path), 400, invalid)
                self.assertJSON(self.ann.delete(path), 400, invalid)
                self.assertJSON(self.ann.mkdir(path), 400, invalid)
                self.assertJSON(self.ann.download(path), 400, invalid)
                self.assertJSON(self.ann.ticket(path), 400, invalid)


class DeleteMkdirTest(FilesTestCase):
    def test_delete(self):
        for path in ["/", "..", ".", "a/..", ""]:
            with self.subTest(path=path):
                self.assertJSON(self.ann.delete(path), 400, {"error": "path is required"})
        self.assertJSON(self.ann.call("DELETE", "/api/files/delete"), 400, {"error": "path is required"})
        self.assertJSON(self.ann.delete("never/was"), 200, {"status": "ok"})
        for i in range(3):
            self.upload_ok(self.ann, "f%d.txt" % i, b"x", path="gone/sub")
        self.assertJSON(self.ann.delete("gone"), 200, {"status": "ok"})
        self.assertFalse(self.stored().exists("gone"))
        self.assertTrue(self.stored().isdir())

    def test_mkdir(self):
        for _ in range(2):
            self.assertJSON(self.ann.mkdir("a/b/c"), 201, {"path": "a/b/c"})
        self.assertTrue(self.stored().isdir("a", "b", "c"))
        self.assertJSON(self.ann.mkdir("/x/../y"), 201, {"path": "/x/../y"})
        self.assertTrue(self.stored().isdir("y"))
        required = "Key: 'Path' Error:Field validation for 'Path' failed on the 'required' tag"
        self.assertJSON(self.ann.call("POST", "/api/files/mkdir", json={}), 400, {"error": required})
        self.assertJSON(self.ann.call("POST", "/api/files/mkdir", json={"path": ""}), 400, {"error": required})
        self.assertJSON(self.ann.call("POST", "/api/files/mkdir", body=b""), 400, {"error": "EOF"})

    def test_mkdir_over_a_file_fails(self):
        self.upload_ok(self.ann, "f", b"x", path="m")
        self.assertJSON(self.ann.mkdir("m/f/sub"), 500)
        self.assertEqual(self.read("m", "f"), b"x")


class HostileInputTest(FilesTestCase):
    def test_paths_stay_in_the_callers_folder(self):
        secret = self.upload_ok(self.bob, "secret.txt", b"bob's")["path"]
        before = tree(self.server.data_dir)
        cases = [
            ("../../etc", "x.txt", "etc/x.txt"),
            ("..\\..\\win", "x.txt", "win/x.txt"),
            ("/abs/olute", "x.txt", "abs/olute/x.txt"),
            ("../%d" % self.bob_id, "planted.txt", "%d/planted.txt" % self.bob_id),
            (None, "../../../escape.txt", "escape.txt"),
            (None, "..\\..\\escape2.txt", "escape2.txt"),
        ]
        for folder, filename, inside in cases:
            with self.subTest(folder=folder, filename=filename):
                self.assertEqual(self.ann.upload(filename, b"h", path=folder).status, 201)
                self.assertEqual(self.read(*inside.split("/")), b"h")
        # Bob's folder and everything outside the users' trees is unchanged.
        after = tree(self.server.data_dir)
        self.assertEqual([p for p in after if p not in before and not p.startswith("files/%d/" % self.ann_id)
                          and p != "files/%d" % self.ann_id and "orventa.db" not in p], [])
        self.assertEqual(StoredTree(self.server, self.bob_id).tree(), ["secret.txt"])

        # Bob's file cannot be reached by Ann, however it is spelled.
        for path in ["../%d/%s" % (self.bob_id, secret), "..\\%d\\%s" % (self.bob_id, secret),
                     "/../../files/%d/%s" % (self.bob_id, secret)]:
            with self.subTest(read=path):
                self.assertJSON(self.ann.download(path), 404, {"error": "file not found"})
                self.assertJSON(self.ann.ticket(path), 404, {"error": "file not found"})

    def test_nul_bytes_and_long_names(self):
        self.upload_ok(self.ann, "n.txt", b"keep")
        # Refused like any path that would leave the folder.
        resp = self.ann.download("n.txt\x00../../x")
        self.assertJSON(resp, 403, {"error": "invalid path: traversal detected"})
        self.assertJSON(self.ann.delete("n.txt\x00x"), 403, {"error": "invalid path: traversal detected"})
        self.assertEqual(self.read("n.txt"), b"keep")

        long_name = "L" * 300 + ".txt"
        resp = self.ann.upload(long_name, b"x", path="long")
        self.assertJSON(resp, 500)
        self.assertIn("file name too long", resp.json()["error"])
        # The longest name the file system takes still works: the write's
        # temporary name must fit as well.
        longest = "M" * 251 + ".txt"
        self.assertEqual(self.upload_ok(self.ann, longest, b"ok", path="long")["path"], "long/" + longest)
        self.assertEqual(self.stored().tree("long"), [longest])

    @local_disk_only("plants links on the disk")
    def test_planted_symlinks_lead_nowhere(self):
        outside = os.path.join(self.server.tmp, "outside")
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, "secret"), "wb") as f:
            f.write(b"outside")
        os.makedirs(self.ann_dir(), exist_ok=True)
        links = {
            "out": outside,
            "bobs": user_dir(self.server, self.bob_id),
            "etc.txt": "/etc/hostname",
        }
        for name, target in links.items():
            if not os.path.lexists(self.ann_dir(name)):
                os.symlink(target, self.ann_dir(name))
        invalid = {"error": "invalid path: traversal detected"}
        for path in ["out/secret", "bobs", "etc.txt", "out"]:
            with self.subTest(path=path):
                self.assertJSON(self.ann.download(path), 403, invalid)
                self.assertJSON(self.ann.ticket(path), 403, invalid)
        self.assertJSON(self.ann.list("out"), 403, invalid)
        self.assertJSON(self.ann.upload("new.txt", b"n", path="out"), 403, invalid)
        self.assertJSON(self.ann.mkdir("bobs/made"), 403, invalid)
        self.assertJSON(self.ann.delete("out/secret"), 403, invalid)
        self.assertEqual(sorted(os.listdir(outside)), ["secret"])
        self.assertFalse(os.path.exists(os.path.join(user_dir(self.server, self.bob_id), "made")))
        # Deleting the link itself removes only the link.
        self.assertJSON(self.ann.delete("out"), 200, {"status": "ok"})
        self.assertFalse(os.path.lexists(self.ann_dir("out")))
        self.assertEqual(sorted(os.listdir(outside)), ["secret"])

    def test_interrupted_upload_keeps_the_old_file(self):
        self.upload_ok(self.ann, "keep.txt", b"old content", path="cut")
        for name in ["keep.txt", "never.txt"]:
            for size in [1000, 40 << 20]:  # held in memory / spooled to disk
                with self.subTest(name=name, size=size):
                    ctype, body = multipart([("path", "cut")], [("file", name, b"n" * size)])
                    head = ("POST /api/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                            "Content-Type: %s\r\nContent-Length: %d\r\n\r\n" % (self.ann.token, ctype, len(body)))
                    with socket.create_connection(("127.0.0.1", self.server.port)) as s:
                        s.sendall(head.encode() + body[: len(body) - 200])
                        time.sleep(0.2)
        # The server sees each client leave; give it a moment to clean up.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.stored().tree("cut") != ["keep.txt"]:
            time.sleep(0.2)
        self.assertEqual(self.stored().tree("cut"), ["keep.txt"])
        self.assertEqual(self.read("cut", "keep.txt"), b"old content")
        self.assertEqual(self.temp_leftovers(self.ann_dir()), [])

    def test_failed_body_reads_leave_nothing_behind(self):
        # A client that leaves mid-body and one whose body framing breaks:
        # neither upload leaves a file, a temporary file, a row of the name
        # index or a recorded digest.
        digests = "SELECT COUNT(*) FROM file_digests WHERE user_id = ?"
        digests_before = self.db.one(digests, (self.ann_id,))

        def upload_head(ctype, framing):
            return ("POST /api/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n"
                    "Content-Type: %s\r\n%s\r\n\r\n" % (self.ann.token, ctype, framing)).encode()

        cases = []
        for size in [1000, 24 << 20]:  # held in memory / spooled to disk
            ctype, body = multipart([("path", "gone")], [("file", "left-%d.bin" % size, b"l" * size)])
            cases.append(("left at %d" % size, upload_head(ctype, "Content-Length: %d" % len(body)) +
                          body[: len(body) - 100], True))
            ctype, body = multipart([("path", "gone")], [("file", "broken-%d.bin" % size, b"b" * size)])
            chunked = b"%x\r\n%s\r\nzz\r\n" % (len(body) - 100, body[: len(body) - 100])
            cases.append(("broken framing at %d" % size, upload_head(ctype, "Transfer-Encoding: chunked") + chunked,
                          False))
        for name, raw, leave in cases:
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
                    s.sendall(raw)
                    if not leave:
                        answer = s.recv(65536)
                        self.assertTrue(answer.startswith(b"HTTP/1.1 4"), answer[:100])
                    time.sleep(0.2)
        def stored():
            return self.stored().tree("gone") if self.stored().exists("gone") else []

        # The server sees each client leave; give it a moment to clean up.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and stored():
            time.sleep(0.2)
        self.assertEqual(stored(), [])
        if not self.stored().on_s3:
            self.assertEqual(self.temp_leftovers(self.ann_dir()), [])
        self.assertEqual(self.db.query("SELECT path FROM file_names WHERE user_id = ? AND path LIKE 'gone/%'",
                                       (self.ann_id,)), [])
        self.assertEqual(self.db.one(digests, (self.ann_id,)), digests_before)

    def test_simultaneous_uploads_never_mix(self):
        size = 3 << 20
        errors = []

        def send(i):
            resp = self.ann.upload("same.bin", bytes([65 + i]) * size, path="race")
            if resp.status != 201:
                errors.append(resp)

        threads = [threading.Thread(target=send, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        data = self.read("race", "same.bin")
        self.assertEqual(len(data), size)
        self.assertEqual(data.count(data[:1]), size, "bytes of several uploads mixed")
        self.assertEqual(self.stored().tree("race"), ["same.bin"])


class ServeTest(FilesTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.body = (bytes(range(256)) * 4)[:1000]
        cls.ann.upload("k.bin", cls.body, path="serve")

    def test_ranges(self):
        resp = self.ann.download("serve/k.bin", headers={"Range": "bytes=0-99"})
        self.assertEqual(resp.status, 206)
        self.assertEqual(resp.header("Content-Range"), "bytes 0-99/1000")
        self.assertEqual(resp.body, self.body[:100])

        resp = self.ann.download("serve/k.bin", headers={"Range": "bytes=-10"})
        self.assertEqual((resp.status, resp.body), (206, self.body[-10:]))

        resp = self.ann.download("serve/k.bin", headers={"Range": "bytes=2000-"})
        self.assertEqual(resp.status, 416)
        self.assertEqual(resp.header("Content-Range"), "bytes */1000")

        resp = self.ann.download("serve/k.bin", headers={"Range": "bytes=0-9,500-509"})
        self.assertEqual(resp.status, 206)
        self.assertTrue(resp.header("Content-Type").startswith("multipart/byteranges; boundary="))
        self.assertIn(self.body[:10], resp.body)
        self.assertIn(self.body[500:510], resp.body)
        self.assertIn(b"Content-Range: bytes 500-509/1000", resp.body)

    def test_conditional_requests(self):
        resp = self.ann.download("serve/k.bin")
        modified = resp.header("Last-Modified")
        self.assertIsNotNone(modified)
        self.assertEqual(self.ann.download("serve/k.bin", headers={"If-Modified-Since": modified}).status, 304)
        earlier = email.utils.formatdate(email.utils.parsedate_to_datetime(modified).timestamp() - 60, usegmt=True)
        self.assertEqual(self.ann.download("serve/k.bin", headers={"If-Unmodified-Since": earlier}).status, 412)
        # A stale If-Range gets the whole file, a current one the range.
        resp = self.ann.download("serve/k.bin", headers={"Range": "bytes=0-9", "If-Range": earlier})
        self.assertEqual((resp.status, len(resp.body)), (200, 1000))
        resp = self.ann.download("serve/k.bin", headers={"Range": "bytes=0-9", "If-Range": modified})
        self.assertEqual((resp.status, len(resp.body)), (206, 10))

    def test_disposition_and_media_types(self):
        cases = [
            ("photo 1.jpg", False, 'attachment; filename="photo 1.jpg"', "image/jpeg"),
            ("photo 1.jpg", True, 'inline; filename="photo 1.jpg"', "image/jpeg"),
            ("IMG.JPG", False, "attachment; filename=IMG.JPG", "image/jpeg"),
            ("naïve.txt", False, "attachment; filename*=utf-8''na%C3%AFve.txt", None),
            ("README", False, "attachment; filename=README", "application/octet-stream"),
            ("clip.mp4", True, "inline; filename=clip.mp4", "video/mp4"),
            ('q"uote.png', False, 'attachment; filename="q\\"uote.png"', "image/png"),
        ]
        for name, inline, disposition, ctype in cases:
            with self.subTest(name=name):
                self.upload_ok(self.ann, name, b"data", path="types")
                resp = self.ann.download("types/" + name, inline=inline)
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.header("Content-Disposition"), disposition)
                if ctype:
                    self.assertEqual(resp.header("Content-Type"), ctype)

    def test_download_errors(self):
        self.assertJSON(self.ann.download(""), 400, {"error": "path is required"})
        self.assertJSON(self.ann.call("GET", "/api/files/download"), 400, {"error": "path is required"})
        self.assertJSON(self.ann.download("serve/none.bin"), 404, {"error": "file not found"})
        self.assertJSON(self.ann.download("serve/none/x.bin"), 404, {"error": "file not found"})
        self.assertJSON(self.bob.download("serve/k.bin"), 404, {"error": "file not found"})

    def test_html_is_sandboxed(self):
        page = b"<html><script>alert(localStorage.getItem('access_token'))</script></html>"
        self.upload_ok(self.ann, "evil.html", page, path="web")
        self.upload_ok(self.ann, "pic.svg", b"<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>",
                       path="web")
        url = self.ann.ticket("web/evil.html").json()["url"]
        answers = [
            self.ann.download("web/evil.html"),
            self.ann.download("web/evil.html", inline=True),
            self.ann.download("web/pic.svg", inline=True),
            self.ann.download("web/evil.html", headers={"Range": "bytes=0-5"}),
            self.request("GET", url),
            self.request("HEAD", url),
        ]
        for resp in answers:
            with self.subTest(status=resp.status):
                self.assertIn(resp.status, (200, 206))
                self.assertEqual(resp.header("Content-Security-Policy"), "sandbox")
                self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(answers[1].header("Content-Type"), "text/html; charset=utf-8")


class StreamTicketTest(FilesTestCase):
    def ticket_url(self, client, path):
        resp = client.ticket(path)
        self.assertJSON(resp, 200)
        url = resp.json()["url"]
        self.assertTrue(url.startswith("/api/files/stream?ticket="), url)
        return url

    def test_ticket_errors(self):
        self.assertJSON(self.ann.ticket(""), 400, {"error": "path is required"})
        self.assertJSON(self.ann.call("GET", "/api/files/stream-ticket"), 400, {"error": "path is required"})
        self.assertJSON(self.ann.ticket(".orventa-uploads/x"), 400, {"error": "invalid path"})
        self.assertJSON(self.ann.ticket("nope.mp4"), 404, {"error": "file not found"})

    def test_stream_and_head(self):
        data = b"v" * 1000
        self.upload_ok(self.ann, "movie.mp4", data, path="st")
        url = self.ticket_url(self.ann, "st/movie.mp4")
        resp = self.request("GET", url)
        self.assertEqual((resp.status, resp.body), (200, data))
        self.assertEqual(resp.header("Content-Disposition"), "inline; filename=movie.mp4")
        self.assertEqual(resp.header("Content-Type"), "video/mp4")
        resp = self.request("GET", url, headers={"Range": "bytes=100-199"})
        self.assertEqual((resp.status, resp.body), (206, data[100:200]))
        resp = self.request("HEAD", url)
        self.assertEqual((resp.status, resp.body), (200, b""))
        self.assertEqual(resp.header("Content-Length"), "1000")
        self.assertEqual(resp.header("Content-Type"), "video/mp4")
        self.assertEqual(resp.header("Content-Disposition"), "inline; filename=movie.mp4")
        # A folder has a ticket too, but no content.
        self.assertEqual(self.ann.ticket("st").status, 200)

    def test_deleted_file(self):
        self.upload_ok(self.ann, "gone.mp4", b"g", path="st2")
        url = self.ticket_url(self.ann, "st2/gone.mp4")
        self.ann.delete("st2/gone.mp4")
        self.assertJSON(self.request("GET", url), 404, {"error": "file not found"})

    def test_bad_tickets(self):
        self.upload_ok(self.ann, "t.mp4", b"t", path="st3")
        now = int(time.time())
        base = {"uid": self.ann_id, "path": "st3/t.mp4", "ver": 1, "iss": "orventa", "sub": str(self.ann_id),
                "aud": ["media-stream"], "iat": now}
        version = self.db.one("SELECT token_version FROM users WHERE id = ?", (self.ann_id,))
        base["ver"] = version
        good = forge(dict(base, exp=now + 600))
        self.assertEqual(self.request("GET", "/api/files/stream?ticket=" + good).status, 200)
        invalid = {"error": "invalid or expired stream ticket"}
        for ticket in [forge(dict(base, exp=now - 10)),             # expired
                       forge(dict(base, exp=now + 600), secret="other"),
                       forge(dict(base, exp=now + 600, aud=["x"])),
                       forge(dict(base, exp=now + 600, path="")),
                       "garbage", ""]:
            with self.subTest(ticket=ticket[:30]):
                self.assertJSON(self.request("GET", "/api/files/stream?ticket=" + quote(ticket)), 401, invalid)
        self.assertJSON(self.request("GET", "/api/files/stream"), 401, invalid)

    def test_ended_sessions_end_tickets(self):
        token = self.server.register_and_login("carol")
        carol = FileClient(self.server, token)
        carol_id = carol.me()["id"]
        self.upload_ok(carol, "c.mp4", b"c")
        url = self.ticket_url(carol, "c.mp4")
        self.assertEqual(self.request("GET", url).status, 200)
        expired = {"error": "account disabled or stream ticket expired"}
        self.db.exec("UPDATE users SET token_version = token_version + 1 WHERE id = ?", (carol_id,))
        self.assertJSON(self.request("GET", url), 401, expired)

        token = self.server.login("carol", "secret123")
        carol = FileClient(self.server, token)
        url = self.ticket_url(carol, "c.mp4")
        self.db.exec("UPDATE users SET disabled = 1 WHERE id = ?", (carol_id,))
        self.assertJSON(self.request("GET", url), 401, expired)


class MediaIndexTest(FilesTestCase):
    def rows(self, user_id):
        return self.db.query("SELECT path, kind, thumbnail_status, original_time FROM media_assets "
                             "WHERE user_id = ? ORDER BY path", (user_id,))

    def wait_for(self, cond, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.1)
        return cond()

    def test_uploads_are_indexed_and_deletes_rescanned(self):
        self.upload_ok(self.ann, "a.jpg", b"jpeg", path="album", modified_at=1714557600123)
        self.upload_ok(self.ann, "b.MOV", b"mov", path="album", modified_at="not a number")
        self.upload_ok(self.ann, "c.txt", b"txt", path="album")
        rows = self.rows(self.ann_id)
        self.assertEqual([r[:2] for r in rows], [("album/a.jpg", "image"), ("album/b.MOV", "video")])
        self.assertEqual(rows[0][3], "2024-05-01T10:00:00Z")
        self.assertEqual(rows[1][3], "")
        self.assertLessEqual({r[2] for r in rows}, {"pending", "processing", "ready", "failed"})

        self.assertJSON(self.ann.delete("album"), 200, {"status": "ok"})
        self.assertTrue(self.wait_for(lambda: self.rows(self.ann_id) == []), self.rows(self.ann_id))


if __name__ == "__main__":
    unittest.main()
