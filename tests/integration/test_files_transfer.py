"""Moving and copying files and folders through the real binary: the
answers of both routes, refusals that leave the tree as it was, and media
rows and thumbnails that follow a move without being made again."""

import os
import time

from auth_util import Database
from files_util import FileClient, StoredTree, user_dir
from harness import ON_S3, ServerTestCase
from test_media import WAIT, Fixtures
from webdav_util import DavClient


class TransferTestCase(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = Database(cls.server)
        cls.users = 0

    def client(self):
        type(self).users += 1
        name = "user%d" % type(self).users
        c = FileClient(self.server, self.server.register_and_login(name, password="secret123"))
        c.id = c.me()["id"]
        c.dav = DavClient(self.server, name, "secret123")
        return c

    def home(self, c, *parts):
        return os.path.join(user_dir(self.server, c.id), *parts)

    def read(self, c, *parts):
        return StoredTree(self.server, c.id).read(*parts)

    def tree(self, c, *parts):
        return StoredTree(self.server, c.id).tree(*parts)

    def put(self, c, path, data):
        folder, name = os.path.split(path)
        resp = c.upload(name, data, path=folder)
        self.assertJSON(resp, 201)

    def transfer(self, c, route, src, dst, overwrite=None):
        body = {"from": src, "to": dst}
        if overwrite is not None:
            body["overwrite"] = overwrite
        return c.call("POST", "/api/files/" + route, json=body)


class TransferRoutesTest(TransferTestCase):
    def test_routes_require_a_token(self):
        for route in ("move", "copy"):
            self.assertEqual(self.post("/api/files/" + route, json={"from": "a", "to": "b"}).status, 401)

    def test_refusals_touch_nothing(self):
        c = self.client()
        self.put(c, "d/a.txt", b"a")
        self.put(c, "d/sub/b.txt", b"b")
        self.put(c, "e/c.txt", b"c")
        self.put(c, "top.txt", b"t")
        before = self.tree(c)
        cases = [
            # from, to, overwrite, status, words in the error
            ("missing.txt", "x.txt", False, 404, "not found"),
            ("d/a.txt", "top.txt", False, 409, "exists"),
            ("d", "e", None, 409, "exists"),
            ("d", "d", True, 409, "holds"),
            ("d", "d/sub", True, 409, "into itself"),
            ("d", "d/new", False, 409, "into itself"),
            ("d", "d/sub/deeper/new", False, 409, "into itself"),
            # The folder holding the source would take the source with it.
            ("d/a.txt", "d", True, 409, "holds"),
            ("d/sub/b.txt", "d", True, 409, "holds"),
            ("d/a.txt", "nowhere/a.txt", False, 409, "folder does not exist"),
            ("d/a.txt", "top.txt/a.txt", False, 409, "folder does not exist"),
            ("/", "x", False, 400, "top folder"),
            ("d", ".", True, 400, "top folder"),
            ("d", "a/../..", True, 400, "traversal"),
            ("d/a.txt", "../a.txt", False, 400, "traversal"),
            ("../../d/a.txt", "x.txt", False, 400, "traversal"),
            ("d/a.txt", ".orventa-uploads/a.txt", False, 400, "invalid path"),
            ("d/a.txt", ".orventa-uploads", False, 400, "invalid path"),
            ("d/a.txt", "d/a.orventa-0123456789abcdef.tmp", False, 400, "reserved"),
            ("", "x", False, 400, "Key: 'From' Error:Field validation for 'From' failed on the 'required' tag"),
            ("d", "", False, 400, "Key: 'To' Error:Field validation for 'To' failed on the 'required' tag"),
        ]
        for route in ("move", "copy"):
            for src, dst, overwrite, status, words in cases:
                with self.subTest(route=route, src=src, dst=dst, overwrite=overwrite):
                    resp = self.transfer(c, route, src, dst, overwrite)
                    self.assertJSON(resp, status)
                    self.assertIn(words, resp.json()["error"])
                    self.assertEqual(self.tree(c), before)

    def test_rename_and_move(self):
        c = self.client()
        self.put(c, "docs/a.txt", b"alpha")
        inode = None if ON_S3 else os.stat(self.home(c, "docs", "a.txt")).st_ino
        resp = self.transfer(c, "move", "docs/a.txt", "docs/b.txt")
        self.assertJSON(resp, 200, {"path": "docs/b.txt"})
        if inode is not None:
            # A rename on disk: the same file under its new name.
            self.assertEqual(os.stat(self.home(c, "docs", "b.txt")).st_ino, inode)
        self.assertEqual(self.read(c, "docs", "b.txt"), b"alpha")
        names = [e["name"] for e in c.list("docs").json()["entries"]]
        self.assertEqual(names, ["b.txt"])

        self.assertJSON(c.mkdir("archive"), 201)
        resp = self.transfer(c, "move", "docs", "archive/docs")
        self.assertJSON(resp, 200, {"path": "archive/docs"})
        self.assertEqual(self.tree(c), ["archive", "archive/docs", "archive/docs/b.txt"])

    def test_overwrite_replaces_whole(self):
        c = self.client()
        self.put(c, "new/a.txt", b"new a")
        self.put(c, "old/a.txt", b"old a")
        self.put(c, "old/only-old.txt", b"old")
        self.put(c, "x.txt", b"x")
        self.put(c, "y.txt", b"y")
        self.assertJSON(self.transfer(c, "move", "x.txt", "y.txt", True), 200, {"path": "y.txt"})
        self.assertEqual(self.read(c, "y.txt"), b"x")
        # A folder replaces a folder entirely: nothing of the old one stays.
        self.assertJSON(self.transfer(c, "copy", "new", "old", True), 201, {"path": "old"})
        self.assertEqual(self.tree(c), ["new", "new/a.txt", "old", "old/a.txt", "y.txt"])
        self.assertEqual(self.read(c, "old", "a.txt"), b"new a")

    def test_copy(self):
        c = self.client()
        big = os.urandom(3 << 20)
        self.put(c, "src/big.bin", big)
        self.put(c, "src/deep/er/a.txt", b"a")
        resp = self.transfer(c, "copy", "src", "dup")
        self.assertJSON(resp, 201, {"path": "dup"})
        self.assertEqual(self.tree(c, "dup"), ["big.bin", "deep", "deep/er", "deep/er/a.txt"])
        self.assertEqual(self.read(c, "dup", "big.bin"), big)
        self.assertEqual(self.read(c, "src", "big.bin"), big)
        if not ON_S3:  # an object store stamps each copy with its own time
            # Files keep their times, so a copy is the same version of each.
            self.assertEqual(os.stat(self.home(c, "dup", "big.bin")).st_mtime_ns,
                             os.stat(self.home(c, "src", "big.bin")).st_mtime_ns)
        self.assertJSON(self.transfer(c, "copy", "src/deep/er/a.txt", "a-copy.txt"), 201, {"path": "a-copy.txt"})
        self.assertEqual(self.read(c, "a-copy.txt"), b"a")


class TransferMediaTest(TransferTestCase):
    def row(self, c, path):
        rows = self.db.query("SELECT id, thumbnail_status, thumbnail_path FROM media_assets "
                             "WHERE user_id = ? AND path = ?", (c.id, path))
        return rows[0] if rows else None

    def thumbnail(self, c, path):
        return c.call("GET", "/api/files/thumbnail?path=" + path)

    def wait_ready(self, c, path):
        deadline = time.monotonic() + WAIT
        while True:
            row = self.row(c, path)
            if row and row[1] == "ready":
                return row
            if row and row[1] == "failed" or time.monotonic() > deadline:
                self.fail("no thumbnail for %s: %r" % (path, row))
            time.sleep(0.2)

    def media_paths(self, c):
        resp = c.call("GET", "/api/files/media")
        self.assertJSON(resp, 200)
        return {m["path"]: m["id"] for m in resp.json()["media"]}

    def test_rows_and_thumbnails_follow_a_move(self):
        c = self.client()
        photo = Fixtures.read("photo.jpg")
        self.put(c, "pics/photo.jpg", photo)
        row_id, _, thumb = self.wait_ready(c, "pics/photo.jpg")
        picture = self.thumbnail(c, "pics/photo.jpg").body
        made = os.stat(thumb)

        self.assertJSON(c.mkdir("album"), 201)
        self.assertJSON(self.transfer(c, "move", "pics", "album/2024"), 200)
        # The same row and the same picture at once: nothing was made again.
        self.assertEqual(self.row(c, "album/2024/photo.jpg"), (row_id, "ready", thumb))
        self.assertIsNone(self.row(c, "pics/photo.jpg"))
        self.assertEqual(self.media_paths(c), {"album/2024/photo.jpg": row_id})
        resp = self.thumbnail(c, "album/2024/photo.jpg")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.body, picture)
        self.assertEqual(self.thumbnail(c, "pics/photo.jpg").status, 404)
        self.assertEqual(os.stat(thumb).st_mtime_ns, made.st_mtime_ns)

        # A rename that keeps it a picture keeps the row; one that does not
        # drops the row and its thumbnail.
        self.assertJSON(self.transfer(c, "move", "album/2024/photo.jpg", "album/2024/renamed.JPG"), 200)
        self.assertEqual(self.row(c, "album/2024/renamed.JPG"), (row_id, "ready", thumb))
        self.assertJSON(self.transfer(c, "move", "album/2024/renamed.JPG", "album/2024/renamed.txt"), 200)
        self.assertEqual(self.media_paths(c), {})
        self.assertFalse(os.path.exists(thumb))
        # And back: a picture again, indexed anew.
        self.assertJSON(self.transfer(c, "move", "album/2024/renamed.txt", "album/back.jpg"), 200)
        self.wait_ready(c, "album/back.jpg")

    def test_a_copy_gets_rows_of_its_own(self):
        c = self.client()
        self.put(c, "pics/photo.jpg", Fixtures.read("photo.jpg"))
        row_id, _, thumb = self.wait_ready(c, "pics/photo.jpg")
        self.assertJSON(self.transfer(c, "copy", "pics", "copy"), 201)
        copy_id, _, copy_thumb = self.wait_ready(c, "copy/photo.jpg")
        self.assertNotEqual(copy_id, row_id)
        self.assertNotEqual(copy_thumb, thumb)
        # The same picture under a second name: not decoded again.
        self.assertEqual(os.stat(copy_thumb).st_ino, os.stat(thumb).st_ino)
        self.assertEqual(self.media_paths(c), {"pics/photo.jpg": row_id, "copy/photo.jpg": copy_id})
        # Each row owns its name: removing the original leaves the copy's.
        self.assertJSON(c.delete("pics"), 200)
        deadline = time.monotonic() + WAIT
        while self.row(c, "pics/photo.jpg") is not None:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        self.assertEqual(self.thumbnail(c, "copy/photo.jpg").status, 200)

    def test_replaced_rows_go(self):
        c = self.client()
        self.put(c, "a/photo.jpg", Fixtures.read("photo.jpg"))
        self.put(c, "b/photo.jpg", Fixtures.read("odd.png"))
        a_id, _, _ = self.wait_ready(c, "a/photo.jpg")
        _, _, b_thumb = self.wait_ready(c, "b/photo.jpg")
        self.assertJSON(self.transfer(c, "move", "a", "b", True), 200)
        self.assertEqual(self.media_paths(c), {"b/photo.jpg": a_id})
        self.assertFalse(os.path.exists(b_thumb))

    def test_webdav_moves_and_copies_the_same_way(self):
        c = self.client()
        self.put(c, "pics/photo.jpg", Fixtures.read("photo.jpg"))
        row_id, _, thumb = self.wait_ready(c, "pics/photo.jpg")
        self.assertJSON(c.mkdir("album"), 201)

        def dav(method, src, dst, overwrite="T"):
            return c.dav.call(method, "/webdav/" + src,
                              headers={"Destination": self.server.url("/webdav/" + dst), "Overwrite": overwrite})

        resp = dav("MOVE", "pics", "album/pics")
        self.assertEqual(resp.status, 201, resp.body)
        self.assertEqual(self.row(c, "album/pics/photo.jpg"), (row_id, "ready", thumb))
        self.assertEqual(self.media_paths(c), {"album/pics/photo.jpg": row_id})

        resp = dav("COPY", "album/pics", "copy")
        self.assertEqual(resp.status, 201, resp.body)
        copy_id, _, copy_thumb = self.wait_ready(c, "copy/photo.jpg")
        self.assertEqual(os.stat(copy_thumb).st_ino, os.stat(thumb).st_ino)

        before = self.tree(c)
        cases = [
            # method, from, to, Overwrite, status
            ("MOVE", "album/pics/photo.jpg", "album", "T", 403),  # the folder holding the source
            ("MOVE", "album/pics", "album", "T", 403),
            ("COPY", "album/pics/photo.jpg", "album/pics", "T", 403),
            ("MOVE", "album", "album/pics/deeper", "T", 403),
            ("MOVE", "album/pics", "copy", "F", 412),
            ("COPY", "album/pics", "nowhere/pics", "T", 409),
            ("MOVE", "missing", "x", "T", 404),
        ]
        for method, src, dst, overwrite, status in cases:
            with self.subTest(method=method, src=src, dst=dst):
                self.assertEqual(dav(method, src, dst, overwrite).status, status)
                self.assertEqual(self.tree(c), before)

        # Overwrite replaces a collection whole: nothing of it is merged.
        self.put(c, "copy/extra.txt", b"x")
        self.assertEqual(dav("MOVE", "album/pics", "copy").status, 204)
        self.assertEqual(self.tree(c), ["album", "copy", "copy/photo.jpg"])
        self.assertEqual(self.media_paths(c), {"copy/photo.jpg": row_id})
        self.assertFalse(os.path.exists(copy_thumb))
        self.assertEqual(self.thumbnail(c, "copy/photo.jpg").status, 200)


def tearDownModule():
    import test_media
    test_media.tearDownModule()
