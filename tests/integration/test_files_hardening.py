"""Files and WebDAV against hostile or unlucky input: COPY/MOVE onto a
folder that holds the source, the reserved upload folder's name, what a
crash leaves behind, planted links, a full disk and ffmpeg on a picture
bomb."""

import os
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from auth_util import Database
from files_util import FileClient, _fields_after, tree, user_dir
from harness import Server, ServerTestCase
from webdav_util import DavClient, make_user, multistatus

TEMP = ".orventa-0123456789abcdef.tmp"
WAIT = 60.0


def wait_until(check, timeout=WAIT, step=0.1):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


class CopyMoveOntoItsOwnTreeTest(ServerTestCase):
    """A destination that is the source, holds it or lies inside it is
    refused before anything is touched."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.uid, _, cls.dav = make_user(cls.server, "copymover")

    def setUp(self):
        self.dav.delete("/webdav/d/")
        for path in ("/webdav/d/", "/webdav/d/sub/"):
            self.assertEqual(self.dav.mkcol(path).status, 201, path)
        for path, data in (("/webdav/d/sub/f.txt", b"inner"), ("/webdav/d/keep.txt", b"keep")):
            self.assertEqual(self.dav.put(path, data).status, 201, path)

    def snapshot(self):
        return tree(os.path.join(user_dir(self.server, self.uid), "d"))

    def test_refused_with_everything_left_in_place(self):
        before = self.snapshot()
        cases = [
            # (source, destination): the destination holds the source
            ("/webdav/d/sub/", "/webdav/d/"),
            ("/webdav/d/sub/f.txt", "/webdav/d/"),
            ("/webdav/d/sub/f.txt", "/webdav/d/sub/"),
            ("/webdav/d/sub/", "/webdav/"),
            # the destination lies inside the source
            ("/webdav/d/", "/webdav/d/sub/x/"),
            ("/webdav/d/", "/webdav/d/sub/"),
            # the destination is the source
            ("/webdav/d/sub/", "/webdav/d/sub/"),
            ("/webdav/d/keep.txt", "/webdav/d/keep.txt"),
        ]
        for method in ("MOVE", "COPY"):
            for src, dst in cases:
                for overwrite in ("T", "F"):
                    with self.subTest(method=method, src=src, dst=dst, overwrite=overwrite):
                        resp = self.dav.call(method, src, headers={
                            "Destination": self.server.url(dst), "Overwrite": overwrite})
                        self.assertEqual(resp.status, 403, resp.body)
                        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.dav.get("/webdav/d/sub/f.txt").body, b"inner")
        self.assertEqual(self.dav.get("/webdav/d/keep.txt").body, b"keep")

    def test_neighbours_still_move(self):
        resp = self.dav.call("MOVE", "/webdav/d/sub/", headers={
            "Destination": self.server.url("/webdav/d/sub2/"), "Overwrite": "T"})
        self.assertEqual(resp.status, 201, resp.body)
        self.assertEqual(self.dav.get("/webdav/d/sub2/f.txt").body, b"inner")


class ReservedNamesTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.uid, cls.token, cls.dav = make_user(cls.server, "reserver")
        cls.files = FileClient(cls.server, cls.token)

    def home(self, *parts):
        return os.path.join(user_dir(self.server, self.uid), *parts)

    def init(self, **body):
        doc = {"file_name": "big.bin", "total_chunks": 1, "total_size": 4, "chunk_size": 4}
        doc.update(body)
        return self.files.call("POST", "/api/files/upload/init", json=doc)

    def test_reserved_names_cannot_be_created(self):
        reserved = '"' + ".orventa-uploads" + '"'
        resp = self.files.upload(".orventa-uploads", b"x")
        self.assertEqual(resp.status, 400, resp.body)
        self.assertIn(reserved, resp.json()["error"])
        resp = self.files.upload("a" + TEMP, b"x", path="docs")
        self.assertEqual(resp.status, 400, resp.body)
        self.assertIn("temporary", resp.json()["error"])
        resp = self.files.mkdir("docs/b" + TEMP + "/c")
        self.assertEqual(resp.status, 400, resp.body)
        self.assertEqual(self.files.mkdir(".orventa-uploads").json(), {"error": "invalid path"})
        self.assertEqual(self.init(file_name=".orventa-uploads").json(), {"error": "invalid file name"})
        self.assertEqual(self.init(file_name="c" + TEMP).json(), {"error": "invalid file name"})
        # WebDAV: the server forbids the name, the request itself is fine.
        self.assertEqual(self.dav.put("/webdav/.orventa-uploads", b"x").status, 403)
        self.assertEqual(self.dav.mkcol("/webdav/.orventa-uploads").status, 403)
        self.assertEqual(self.dav.put("/webdav/d" + TEMP, b"x").status, 403)
        self.assertEqual(self.dav.put("/webdav/plain.txt", b"p").status, 201)
        for method in ("COPY", "MOVE"):
            for dst in ("/webdav/.orventa-uploads", "/webdav/e" + TEMP):
                resp = self.dav.call(method, "/webdav/plain.txt", headers={"Destination": self.server.url(dst)})
                self.assertEqual(resp.status, 403, (method, dst))
        # The same name deeper down is an ordinary one.
        self.assertEqual(self.files.upload(".orventa-uploads", b"deep", path="docs").status, 201)

    def test_a_stray_file_at_the_reserved_name_is_moved_aside(self):
        for leftover in ("file", "dir-link"):
            with self.subTest(leftover=leftover):
                path = self.home(".orventa-uploads")
                shutil.rmtree(path, ignore_errors=True)
                if leftover == "file":
                    with open(path, "wb") as f:
                        f.write(b"the user's bytes")
                else:
                    os.symlink("/tmp", path)
                resp = self.init(file_name="r-%s.bin" % leftover)
                self.assertEqual(resp.status, 201, resp.body)
                upload_id = resp.json()["upload_id"]
                self.assertTrue(os.path.isdir(path) and not os.path.islink(path))
                self.assertEqual(self.files.call(
                    "DELETE", "/api/files/upload/session?upload_id=" + upload_id).status, 204)
                if leftover == "file":
                    with open(self.home(".orventa-uploads.recovered"), "rb") as f:
                        self.assertEqual(f.read(), b"the user's bytes")
        # With the folder a file again, cancelling answers as for any missing session.
        shutil.rmtree(self.home(".orventa-uploads"))
        with open(self.home(".orventa-uploads"), "wb") as f:
            f.write(b"x")
        self.assertEqual(self.files.call("DELETE", "/api/files/upload/session?upload_id=" + "a" * 48).status, 204)
        os.remove(self.home(".orventa-uploads"))


class CrashLeftoversTest(unittest.TestCase):
    """Temporary files and half-removed sessions planted while the server is
    stopped are gone after the start; fresh ones are never shown."""

    def test_leftovers_are_swept_and_never_shown(self):
        data = tempfile.mkdtemp(prefix="orventa-leftovers-")
        self.addCleanup(shutil.rmtree, data, True)
        with Server(data_dir=data) as server:
            uid, token, _ = make_user(server, "crash")
            files = FileClient(server, token)
            self.assertEqual(files.upload("victim.bin", b"v" * 100, path="docs").status, 201)
            resp = files.call("POST", "/api/files/upload/init", json={
                "file_name": "kept.bin", "total_chunks": 2, "total_size": 8, "chunk_size": 4})
            kept_id = resp.json()["upload_id"]
        home = user_dir(server, uid)
        uploads = os.path.join(home, ".orventa-uploads")
        planted = [
            os.path.join(home, "docs", "victim.bin" + TEMP),
            os.path.join(home, "top.bin.orventa-00000000deadbeef.tmp"),
            os.path.join(uploads, kept_id, "chunk-00000000" + TEMP),
        ]
        for p in planted:
            with open(p, "wb") as f:
                f.write(b"partial")
        # A session whose removal was cut short: its description went first.
        half = os.path.join(uploads, "b" * 48)
        os.makedirs(half)
        with open(os.path.join(half, "chunk-00000001"), "wb") as f:
            f.write(b"1234")
        # Written before the crash, a little while before this start.
        earlier = time.time() - 30
        for p in planted + [half]:
            os.utime(p, (earlier, earlier))

        with Server(data_dir=data) as server:
            files = FileClient(server, server.login("crash", "secret123"))
            self.assertTrue(wait_until(lambda: not any(os.path.exists(p) for p in planted)),
                            [p for p in planted if os.path.exists(p)])
            self.assertTrue(wait_until(lambda: not os.path.exists(half)))
            self.assertTrue(os.path.exists(os.path.join(uploads, kept_id, "metadata.json")))
            self.assertEqual(os.listdir(os.path.join(home, "docs")), ["victim.bin"])
            # The kept session resumes; the half-removed one is never offered.
            resp = files.call("POST", "/api/files/upload/init", json={
                "file_name": "kept.bin", "total_chunks": 2, "total_size": 8, "chunk_size": 4})
            self.assertEqual((resp.status, resp.json()["upload_id"]), (200, kept_id))

            # A write in flight (fresh temporary file) is not swept, and not shown.
            fresh = os.path.join(home, "docs", "new.bin" + TEMP)
            with open(fresh, "wb") as f:
                f.write(b"in flight")
            names = [e["name"] for e in files.list("docs").json()["entries"]]
            self.assertEqual(names, ["victim.bin"])
            self.assertEqual(files.download("docs/new.bin" + TEMP).status, 404)
            self.assertEqual(files.ticket("docs/new.bin" + TEMP).status, 404)
            dav = DavClient(server, "crash", "secret123")
            self.assertEqual(dav.get("/webdav/docs/new.bin" + TEMP).status, 404)
            self.assertEqual(dav.propfind("/webdav/docs/new.bin" + TEMP, depth="0").status, 404)
            found, _ = multistatus(dav.propfind("/webdav/docs/", depth="1"))
            self.assertFalse(any(TEMP in href for href in found), found)
            self.assertTrue(os.path.exists(fresh))


class PlantedLinkTest(ServerTestCase):
    def test_links_answer_forbidden(self):
        uid, token, dav = make_user(self.server, "linker")
        files = FileClient(self.server, token)
        outside = os.path.join(self.server.tmp, "outside-ln")
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, "secret"), "wb") as f:
            f.write(b"secret")
        home = user_dir(self.server, uid)
        os.makedirs(os.path.join(home, "real"), exist_ok=True)
        os.symlink(outside, os.path.join(home, "out"))
        os.symlink(os.path.join(home, "real"), os.path.join(home, "alias"))
        for path in ("out/secret", "out", "alias/x.txt"):
            with self.subTest(path=path):
                self.assertEqual(files.download(path).status, 403)
                self.assertEqual(files.upload("n.txt", b"n", path=path.rsplit("/", 1)[0]).status, 403)
                self.assertEqual(dav.get("/webdav/" + path).status, 403)
        self.assertEqual(files.list("out").status, 403)
        self.assertEqual(os.listdir(outside), ["secret"])
        self.assertEqual(os.listdir(os.path.join(home, "real")), [])


def mount_tmpfs(path, size):
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs", path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        return True
    except (OSError, subprocess.SubprocessError):
        return False


class FullDiskTest(unittest.TestCase):
    def test_writes_answer_507_and_recover(self):
        data = tempfile.mkdtemp(prefix="orventa-full-")
        self.addCleanup(shutil.rmtree, data, True)
        files_root = os.path.join(data, "files")
        os.makedirs(files_root)
        if not mount_tmpfs(files_root, "2m"):
            self.skipTest("cannot mount a small tmpfs here")
        self.addCleanup(subprocess.run, ["umount", "-l", files_root], check=False)
        with Server(data_dir=data) as server:
            uid, token, dav = make_user(server, "full")
            files = FileClient(server, token)
            self.assertEqual(files.upload("small.txt", b"s" * 1000, path="docs").status, 201)
            big = os.urandom(3 << 20)

            def check_507(resp, what):
                self.assertEqual(resp.status, 507, (what, resp.body[:300]))
                text = resp.body.decode("utf-8", "replace")
                self.assertIn("no space left", text, what)
                self.assertNotIn(data, text, what)
                self.assertNotIn(".tmp", text, what)

            resp = files.upload("big.bin", big, path="docs")
            check_507(resp, "upload")
            self.assertIn("docs/big.bin", resp.json()["error"])
            check_507(dav.put("/webdav/docs/big.bin", big), "webdav put")
            resp = files.call("POST", "/api/files/upload/init", json={
                "file_name": "c.bin", "total_chunks": 1, "total_size": 3 << 20, "chunk_size": 3 << 20})
            self.assertEqual(resp.status, 201, resp.body)
            upload_id = resp.json()["upload_id"]
            resp = files.call("POST", "/api/files/upload/chunk?upload_id=%s&chunk_index=0" % upload_id,
                              headers={"Content-Type": "application/octet-stream"}, body=big)
            check_507(resp, "chunk")
            # A multipart chunk whose file part comes before the fields
            # waits in a spool file beside the trees: the same full disk.
            ctype, body = _fields_after("blob", big, [("upload_id", upload_id), ("chunk_index", "0")])
            resp = files.call("POST", "/api/files/upload/chunk", headers={"Content-Type": ctype}, body=body)
            check_507(resp, "spooled chunk")
            self.assertEqual(resp.json(), {"error": "failed to store chunk: no space left on device"})
            self.assertEqual(os.listdir(files_root), [str(uid)])
            # Reads and listing still work; nothing half-written is left.
            self.assertEqual([e["name"] for e in files.list("docs").json()["entries"]], ["small.txt"])
            self.assertEqual(files.download("docs/small.txt").body, b"s" * 1000)
            self.assertEqual(dav.propfind("/webdav/docs/", depth="1").status, 207)
            self.assertEqual(tree(os.path.join(user_dir(server, uid), "docs")), ["small.txt"])
            # Once there is room again, writes work again.
            resp = files.upload("fits.bin", os.urandom(500 << 10), path="docs")
            self.assertEqual(resp.status, 201, resp.body)


def bmp_bomb():
    """A 118-byte BMP whose header claims 16000 x 16000 pixels."""
    head = b"BM" + struct.pack("<IHHI", 118, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, 16000, 16000, 1, 24, 0, 0, 2835, 2835, 0, 0)
    return (head + info).ljust(118, b"\0")


def ffmpeg_children(pid):
    """Running ffmpeg processes whose parent is pid."""
    n = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm == "ffmpeg" and int(fields[1]) == pid:
            n += 1
    return n


class FFmpegLimitsTest(ServerTestCase):
    def test_picture_bombs_run_few_at_a_time_and_fail(self):
        if shutil.which("ffmpeg") is None:
            self.skipTest("ffmpeg is not installed")
        token = self.server.register_and_login("bomb")
        files = FileClient(self.server, token)
        uid = files.me()["id"]
        db = Database(self.server)
        most = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                most[0] = max(most[0], ffmpeg_children(self.server.proc.pid))
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            uploads = [threading.Thread(target=files.upload, args=("bomb%d.bmp" % i, bmp_bomb()))
                       for i in range(4)]
            for t in uploads:
                t.start()
            for t in uploads:
                t.join()

            def finished():
                rows = db.query("SELECT thumbnail_status FROM media_assets WHERE user_id = ?", (uid,))
                return len(rows) == 4 and all(r[0] in ("failed", "ready") for r in rows)
            self.assertTrue(wait_until(finished, timeout=120))
        finally:
            done.set()
            watcher.join()
        self.assertLessEqual(most[0], 2)
        statuses = [r[0] for r in db.query("SELECT thumbnail_status FROM media_assets WHERE user_id = ?", (uid,))]
        self.assertEqual(statuses, ["failed"] * 4)
        self.assertEqual(self.server.request("GET", "/healthz").status, 200)


if __name__ == "__main__":
    unittest.main()
