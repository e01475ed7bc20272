"""The media library through the real binary: thumbnails made from real
pictures and videos (made here with ffmpeg), hostile pictures, the
thumbnail and media routes, a server without ffmpeg, and a restart that
finds a row left half-made."""

import os
import shutil
import stat
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from auth_util import Database
from files_util import FileClient, StoredTree, quote, user_dir
from harness import ON_S3, Server, ServerTestCase

WAIT = 120  # seconds for a thumbnail on a loaded sanitizer build


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True,
                   stdin=subprocess.DEVNULL, capture_output=True)


def jpeg_size(data):
    """(width, height) from a JPEG's frame header, or None."""
    if data[:2] != b"\xff\xd8":
        return None
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    return None


def mean_rgb(jpeg_data):
    """The mean colour of a JPEG, decoded by ffmpeg."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "image2pipe", "-i", "-",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         input=jpeg_data, capture_output=True, check=True).stdout
    n = len(out) // 3
    return tuple(sum(out[c::3]) // n for c in range(3))


def png_claiming(width, height):
    """A PNG whose header claims width x height pixels, followed by a little
    compressed data of zeros."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(1 << 20)))
            + chunk(b"IEND", b""))


GIF_WITHOUT_FRAMES = b"GIF89a" + bytes([10, 0, 10, 0, 0x80, 0, 0]) + b"\x00\x00\x00\xff\xff\xff" + b";"


class Fixtures:
    """Pictures and videos made once per test run."""

    _dir = None

    @classmethod
    def path(cls, name):
        if cls._dir is None:
            if shutil.which("ffmpeg") is None:
                raise unittest.SkipTest("ffmpeg is not installed (scripts/install-deps installs it)")
            cls._dir = tempfile.mkdtemp(prefix="orventa-media-fixtures-")
            cls._make(cls._dir)
        return os.path.join(cls._dir, name)

    @classmethod
    def read(cls, name):
        with open(cls.path(name), "rb") as f:
            return f.read()

    @staticmethod
    def _make(d):
        j = lambda n: os.path.join(d, n)  # noqa: E731
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1280x960", "-frames:v", "1", j("photo.jpg"))
        ffmpeg("-f", "lavfi", "-i", "color=c=orange:s=641x480,format=rgb24", "-frames:v", "1", j("odd.png"))
        ffmpeg("-f", "lavfi", "-i", "color=c=red@0.0:s=600x400,format=rgba", "-frames:v", "1", j("clear.png"))
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=400x300:rate=5:duration=1", j("anim.gif"))
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=500x250", "-frames:v", "1", j("picture.bmp"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=640x360:rate=10:duration=2", "-pix_fmt", "yuv420p", j("clip.mp4"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=480x480:rate=10:duration=0.4", "-pix_fmt", "yuv420p",
               j("brief.mp4"))
        with open(j("photo.jpg"), "rb") as f:
            photo = f.read()
        with open(j("truncated.jpg"), "wb") as f:
            f.write(photo[:300])
        with open(j("huge.png"), "wb") as f:
            f.write(png_claiming(100000, 100000))
        with open(j("noframes.gif"), "wb") as f:
            f.write(GIF_WITHOUT_FRAMES)
        with open(j("junk.webp"), "wb") as f:
            f.write(b"RIFF\x10\x00\x00\x00WEBPVP8 this is no picture")


def tearDownModule():
    if Fixtures._dir is not None:
        shutil.rmtree(Fixtures._dir, ignore_errors=True)
        Fixtures._dir = None


class MediaTestCase(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = Database(cls.server)

    def client(self, name):
        token = self.server.register_and_login(name)
        c = FileClient(self.server, token)
        c.id = c.me()["id"]
        return c

    def thumbnail(self, client, path=None, id=None, headers=None):
        q = []
        if id is not None:
            q.append("id=" + quote(str(id)))
        if path is not None:
            q.append("path=" + quote(path))
        return client.call("GET", "/api/files/thumbnail?" + "&".join(q), headers=headers)

    def wait_thumbnail(self, client, path):
        """The thumbnail answer once the row is no longer waiting."""
        deadline = time.monotonic() + WAIT
        while True:
            resp = self.thumbnail(client, path)
            if resp.status != 202:
                return resp
            if time.monotonic() > deadline:
                self.fail("no thumbnail for %s within %d s: %s" % (path, WAIT, resp.body))
            time.sleep(0.2)

    def media(self, client, query=""):
        resp = client.call("GET", "/api/files/media" + query)
        self.assertJSON(resp, 200)
        return resp.json()

    def row(self, client, path):
        rows = self.db.query("SELECT id, thumbnail_status, thumbnail_path, thumbnail_error, version_key "
                             "FROM media_assets WHERE user_id = ? AND path = ?", (client.id, path))
        return rows[0] if rows else None


class ThumbnailTest(MediaTestCase):
    def test_routes_require_a_token(self):
        for path in ("/api/files/thumbnail?id=1", "/api/files/media"):
            self.assertEqual(self.get(path).status, 401, path)

    def test_pictures_and_videos(self):
        ann = self.client("ann")
        cases = [
            # name, stored as, size of the thumbnail
            ("photo.jpg", "pics/photo.jpg", (320, 240)),
            ("odd.png", "pics/odd.png", (320, 239)),
            ("anim.gif", "pics/anim.gif", (320, 240)),
            ("picture.bmp", "pics/picture.bmp", (320, 160)),  # ffmpeg
            ("clip.mp4", "clips/clip.mp4", (320, 180)),
            ("brief.mp4", "clips/brief.mp4", (320, 320)),  # shorter than a second
        ]
        for name, stored, _ in cases:
            resp = ann.upload(name, Fixtures.read(name), path=os.path.dirname(stored))
            self.assertJSON(resp, 201)
        for name, stored, size in cases:
            with self.subTest(name=name):
                resp = self.wait_thumbnail(ann, stored)
                self.assertEqual(resp.status, 200, resp.body[:300])
                self.assertEqual(resp.header("Content-Type"), "image/jpeg")
                self.assertEqual(resp.header("Cache-Control"), "private, max-age=86400")
                self.assertEqual(jpeg_size(resp.body), size)

                # Named after the row and the file's version, in a folder of
                # the owner's alone.
                row_id, status, thumb, error, key = self.row(ann, stored)
                self.assertEqual((status, error), ("ready", ""))
                if ON_S3:
                    # An object's time is the store's, not a file's.
                    self.assertEqual(key.split(":")[0], str(len(StoredTree(self.server, ann.id).read(stored))))
                else:
                    st = os.stat(os.path.join(user_dir(self.server, ann.id), stored))
                    self.assertEqual(key, "%d:%d" % (st.st_size, st.st_mtime_ns))
                expected = os.path.join(self.server.data_dir, "cache", "thumbnails", str(ann.id),
                                        "%d-%s.jpg" % (row_id, key.replace(":", "-")))
                self.assertEqual(thumb, expected)
                with open(thumb, "rb") as f:
                    self.assertEqual(f.read(), resp.body)
                self.assertFalse(os.path.exists(thumb + ".tmp"))
                self.assertFalse(os.path.exists(thumb + ".tmp.jpg"))
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(thumb)).st_mode), 0o700)

                # The same picture by id; a conditional request is honoured.
                by_id = self.thumbnail(ann, id=row_id, path="ignored.jpg")
                self.assertEqual(by_id.body, resp.body)
                again = self.thumbnail(ann, id=row_id, headers={"If-Modified-Since": resp.header("Last-Modified")})
                self.assertEqual(again.status, 304)

    def test_transparent_png_comes_out_black(self):
        ann = self.client("tess")
        self.assertJSON(ann.upload("clear.png", Fixtures.read("clear.png")), 201)
        resp = self.wait_thumbnail(ann, "clear.png")
        self.assertEqual(resp.status, 200, resp.body[:300])
        self.assertEqual(jpeg_size(resp.body), (320, 213))
        self.assertTrue(all(c < 8 for c in mean_rgb(resp.body)), mean_rgb(resp.body))

    def test_hostile_and_broken_pictures_fail_cleanly(self):
        ann = self.client("hal")
        cases = {
            "huge.png": "100000 x 100000 pixels: picture exceeds the limit of 100 megapixels or 65535 pixels a side",
            "truncated.jpg": None,
            "noframes.gif": None,
            "junk.webp": None,
        }
        for name in cases:
            self.assertJSON(ann.upload(name, Fixtures.read(name)), 201)
        for name, message in cases.items():
            with self.subTest(name=name):
                resp = self.wait_thumbnail(ann, name)
                self.assertJSON(resp, 422)
                body = resp.json()
                self.assertEqual(sorted(body), ["error", "status"])
                self.assertEqual(body["status"], "failed")
                self.assertTrue(body["error"])
                self.assertLessEqual(len(body["error"].encode("utf-8")), 500)
                if message is not None:
                    self.assertEqual(body["error"], message)
                row = self.row(ann, name)
                self.assertEqual((row[1], row[2]), ("failed", ""))
        self.assertEqual(self.get("/healthz").status, 200)

    def test_lookup_rules(self):
        ann = self.client("lou")
        bob = self.client("lou-b")
        self.assertJSON(ann.upload("a.jpg", Fixtures.read("photo.jpg"), path="p"), 201)
        self.assertEqual(self.wait_thumbnail(ann, "p/a.jpg").status, 200)
        row_id = self.row(ann, "p/a.jpg")[0]

        # The path is matched exactly, not cleaned; an unreadable id counts as 0.
        self.assertEqual(self.thumbnail(ann, path="p/a.jpg", id="abc").status, 200)
        self.assertJSON(self.thumbnail(ann, path="/p/a.jpg"), 404, {"error": "media not found"})
        self.assertJSON(self.thumbnail(ann, path="p/./a.jpg"), 404, {"error": "media not found"})
        self.assertJSON(self.thumbnail(bob, id=row_id), 404, {"error": "media not found"})
        self.assertJSON(self.thumbnail(bob, path="p/a.jpg"), 404, {"error": "media not found"})
        self.assertJSON(self.thumbnail(ann, id=row_id + 1000), 404, {"error": "media not found"})
        for query in ("", "id=0", "id=-4", "path=", "path=.orventa-uploads/x.jpg", "id=x&path=./.orventa-uploads"):
            with self.subTest(query=query):
                resp = ann.call("GET", "/api/files/thumbnail?" + query)
                self.assertJSON(resp, 400, {"error": "media id or path is required"})

        # Waiting and odd states, set by hand on rows without files.
        for status, path, thumb in (("pending", "w/1.jpg", ""), ("processing", "w/2.jpg", ""),
                                    ("ready", "w/3.jpg", "")):
            self.db.exec("INSERT INTO media_assets (user_id, path, name, size, kind, mod_time, version_key, "
                         "thumbnail_status, thumbnail_path, created_at, updated_at) VALUES (?, ?, 'x.jpg', 1, "
                         "'image', '2024-01-01T00:00:00Z', '1:1', ?, ?, '2024-01-01T00:00:00Z', "
                         "'2024-01-01T00:00:00Z')", (ann.id, path, status, thumb))
            self.assertJSON(self.thumbnail(ann, path), 202, {"status": status})
        # A ready row whose picture has vanished: the file server's 404.
        self.db.exec("INSERT INTO media_assets (user_id, path, name, size, kind, mod_time, version_key, "
                     "thumbnail_status, thumbnail_path, created_at, updated_at) VALUES (?, 'w/4.jpg', 'x.jpg', 1, "
                     "'image', '2024-01-01T00:00:00Z', '1:1', 'ready', ?, '2024-01-01T00:00:00Z', "
                     "'2024-01-01T00:00:00Z')", (ann.id, os.path.join(self.server.data_dir, "gone.jpg")))
        resp = self.thumbnail(ann, "w/4.jpg")
        self.assertEqual(resp.status, 404)
        self.assertEqual(resp.text(), "404 page not found\n")


class MediaListTest(MediaTestCase):
    def test_empty_library(self):
        new = self.client("nina")
        resp = new.call("GET", "/api/files/media")
        self.assertJSON(resp, 200)
        self.assertEqual(resp.body, b'{"indexing":false,"media":[],"next_cursor":""}')

    def test_capture_times_order_the_listing(self):
        ann = self.client("mia")
        photo = Fixtures.read("photo.jpg")
        self.assertJSON(ann.upload("new.jpg", photo, path="p"), 201)
        self.assertJSON(ann.upload("old.jpg", photo, path="p", modified_at=1561975200123), 201)  # 2019-07-01T10:00
        self.assertJSON(ann.upload("mid.jpg", photo, path="p", modified_at=1640995200000), 201)  # 2022-01-01
        self.assertJSON(ann.upload("notes.txt", b"not media", path="p"), 201)
        body = self.media(ann)
        names = [(m["name"], m["mod_time"]) for m in body["media"]]
        self.assertEqual(names[1:], [("mid.jpg", "2022-01-01T00:00:00Z"), ("old.jpg", "2019-07-01T10:00:00Z")])
        self.assertEqual(names[0][0], "new.jpg")
        first = body["media"][0]
        self.assertEqual(list(first), ["id", "name", "path", "size", "kind", "mod_time", "thumbnail_status"])
        self.assertEqual((first["path"], first["size"], first["kind"]), ("p/new.jpg", len(photo), "image"))

        page = self.media(ann, "?limit=2")
        self.assertEqual([m["name"] for m in page["media"]], ["new.jpg", "mid.jpg"])
        self.assertEqual(page["next_cursor"], "2")
        page = self.media(ann, "?limit=2&cursor=2")
        self.assertEqual([m["name"] for m in page["media"]], ["old.jpg"])
        self.assertEqual(page["next_cursor"], "")
        for query in ("?limit=0", "?limit=201", "?limit=x", "?cursor=-3", "?cursor=x"):
            self.assertEqual(len(self.media(ann, query)["media"]), 3, query)

        # Thumbnails come along; the listing shows their state.
        for name in ("new.jpg", "mid.jpg", "old.jpg"):
            self.wait_thumbnail(ann, "p/" + name)
        self.assertEqual({m["thumbnail_status"] for m in self.media(ann)["media"]}, {"ready"})


class WithoutFFmpegTest(MediaTestCase):
    """A server whose search path holds no ffmpeg."""

    server_env = {"PATH": "/nonexistent-orventa-bin"}

    def test_unreadable_pictures_and_videos_fail_with_the_message(self):
        ann = self.client("vic")
        for name in ("picture.bmp", "clip.mp4", "photo.jpg"):
            self.assertJSON(ann.upload(name, Fixtures.read(name)), 201)
        for name in ("picture.bmp", "clip.mp4"):
            with self.subTest(name=name):
                self.assertJSON(self.wait_thumbnail(ann, name), 422,
                                {"error": "thumbnail format is unsupported and ffmpeg is unavailable",
                                 "status": "failed"})
        # Pictures the server decodes itself need no ffmpeg.
        self.assertEqual(self.wait_thumbnail(ann, "photo.jpg").status, 200)


class RestartTest(unittest.TestCase):
    def test_row_left_processing_is_made_after_a_restart(self):
        data = tempfile.mkdtemp(prefix="orventa-media-restart-")
        self.addCleanup(shutil.rmtree, data, True)
        photo = Fixtures.read("photo.jpg")
        with Server(data_dir=data) as server:
            ann = FileClient(server, server.register_and_login("rita"))
            self.assertEqual(ann.upload("a.jpg", photo).status, 201)
            deadline = time.monotonic() + WAIT
            while ann.call("GET", "/api/files/thumbnail?path=a.jpg").status == 202:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.2)
        db = Database(server)
        thumb = db.one("SELECT thumbnail_path FROM media_assets WHERE path = 'a.jpg'")
        os.remove(thumb)
        # As a process stopped in the middle of making it would leave it.
        db.exec("UPDATE media_assets SET thumbnail_status = 'processing', thumbnail_path = ''")

        with Server(data_dir=data) as server:
            ann = FileClient(server, server.login("rita", "secret123"))
            deadline = time.monotonic() + WAIT
            while True:
                resp = ann.call("GET", "/api/files/thumbnail?path=a.jpg")
                if resp.status != 202:
                    break
                self.assertLess(time.monotonic(), deadline, resp.body)
                time.sleep(0.2)
            self.assertEqual(resp.status, 200, resp.body[:300])
            self.assertEqual(jpeg_size(resp.body), (320, 240))
            self.assertTrue(os.path.exists(thumb))


if __name__ == "__main__":
    unittest.main()
