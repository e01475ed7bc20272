"""Device backups played end to end against the real binary: prepare,
upload (single and in chunks), complete, duplicates across devices, the
status summary, and the answers to bad requests."""

import hashlib
import os
import posixpath
import unittest

from auth_util import Database
from files_util import FileClient, StoredTree, user_dir
from harness import ServerTestCase

MAY_2024 = 1714557600000  # 2024-05-01T10:00:00Z


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Device:
    """One device of a signed-in user, speaking the backup protocol."""

    def __init__(self, client, device_id):
        self.client = client
        self.device_id = device_id

    def prepare(self, source, data, name="IMG_0042.jpg", kind="image", captured=MAY_2024, **extra):
        body = {"device_id": self.device_id, "source_asset_id": source, "original_name": name, "kind": kind,
                "size": len(data), "content_hash": sha(data), "captured_at": captured}
        body.update(extra)
        return self.client.call("POST", "/api/files/backup/prepare", json=body)

    def complete(self, source, data, target, content_hash=None):
        return self.client.call("POST", "/api/files/backup/complete", json={
            "device_id": self.device_id, "source_asset_id": source,
            "content_hash": content_hash or sha(data), "target_path": target})

    def upload_single(self, target, data):
        folder, name = posixpath.split(target)
        return self.client.upload(name, data, path=folder)

    def upload_chunks(self, target, data, chunk_size):
        folder, name = posixpath.split(target)
        chunks = [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)]
        resp = self.client.call("POST", "/api/files/upload/init", json={
            "file_name": name, "target_path": folder, "total_chunks": len(chunks), "total_size": len(data),
            "chunk_size": chunk_size})
        if resp.status == 404 and b"upload_id" not in resp.body:
            raise unittest.SkipTest("chunked upload routes are not there")
        assert resp.status == 201, resp
        upload_id = resp.json()["upload_id"]
        # Out of order, as a device may send them.
        for i in reversed(range(len(chunks))):
            r = self.client.call("POST", "/api/files/upload/chunk?upload_id=%s&chunk_index=%d" % (upload_id, i),
                                 headers={"Content-Type": "application/octet-stream"}, body=chunks[i])
            assert r.status == 201, r
        return self.client.call("POST", "/api/files/upload/complete", json={"upload_id": upload_id})


class BackupTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = Database(cls.server)

    def user(self, name):
        c = FileClient(self.server, self.server.register_and_login(name))
        c.id = c.me()["id"]
        return c

    def status(self, client):
        resp = client.call("GET", "/api/files/backup/status")
        self.assertJSON(resp, 200)
        return resp.json()

    def stored(self, client, target):
        return StoredTree(self.server, client.id).read(target)

    def test_routes_require_a_token(self):
        for method, path in (("POST", "/api/files/backup/prepare"), ("POST", "/api/files/backup/complete"),
                             ("GET", "/api/files/backup/status")):
            self.assertEqual(self.request(method, path).status, 401, path)

    def test_phone_backs_up_through_single_upload(self):
        ann = self.user("ann")
        phone = Device(ann, "pixel-7")
        photo = b"\xff\xd8 a photo " * 100
        self.assertEqual(self.status(ann), {"pending": 0, "completed": 0, "completed_bytes": 0})

        resp = phone.prepare("a17", photo, name="DCIM/Camera/IMG_0042.jpg")
        target = "backups/photos/pixel-7/2024/05/a17-IMG_0042.jpg"
        self.assertJSON(resp, 200, {"already_exists": False, "duplicate": False, "target_path": target})
        self.assertEqual(self.status(ann), {"pending": 1, "completed": 0, "completed_bytes": 0})

        self.assertJSON(phone.complete("a17", photo, target), 409, {"error": "backup file is missing"})
        self.assertJSON(phone.upload_single(target, photo), 201)
        self.assertJSON(phone.complete("a17", photo, target, content_hash=sha(photo).upper()), 200,
                        {"status": "completed", "target_path": target})
        self.assertEqual(self.stored(ann, target), photo)
        self.assertEqual(self.status(ann), {"pending": 0, "completed": 1, "completed_bytes": len(photo)})
        # Completing again says the same.
        self.assertJSON(phone.complete("a17", photo, "/" + target), 200, {"status": "completed", "target_path": target})

        # The library dates the photo by its capture time.
        media = ann.call("GET", "/api/files/media").json()["media"]
        self.assertEqual([(m["path"], m["mod_time"]) for m in media], [(target, "2024-05-01T10:00:00Z")])

        # Announced again: nothing to send.
        self.assertJSON(phone.prepare("a17", photo), 200,
                        {"already_exists": True, "duplicate": False, "target_path": target})

    def test_large_video_through_chunks_and_duplicates_across_devices(self):
        bea = self.user("bea")
        phone, tablet, laptop = Device(bea, "phone-1"), Device(bea, "tablet.2"), Device(bea, "laptop_3")
        video = os.urandom(250_000)
        resp = phone.prepare("vid-9", video, name="VID_1.mp4", kind="video", captured=1704067200000)  # 2024-01
        self.assertJSON(resp, 200)
        target = resp.json()["target_path"]
        self.assertEqual(target, "backups/photos/phone-1/2024/01/vid-9-VID_1.mp4")

        # The tablet holds the same video before the phone is done: it gets a
        # place of its own, since only completed backups count.
        self.assertEqual(tablet.prepare("t-1", video, name="same.mp4", kind="video").json()["duplicate"], False)

        # An interrupted upload resumes at the same place.
        self.assertEqual(phone.prepare("vid-9", video, name="VID_1.mp4", kind="video",
                                       captured=1704067200000).json()["target_path"], target)
        resp = phone.upload_chunks(target, video, 100_000)
        self.assertJSON(resp, 201, {"path": target, "size": len(video)})
        self.assertJSON(phone.complete("vid-9", video, target), 200, {"status": "completed", "target_path": target})
        self.assertEqual(self.stored(bea, target), video)

        for dev, source in ((tablet, "t-1"), (laptop, "l-1")):
            self.assertJSON(dev.prepare(source, video, name="copy.mp4", kind="video"), 200,
                            {"already_exists": True, "duplicate": True, "target_path": target})
        self.assertEqual(self.status(bea), {"pending": 0, "completed": 3, "completed_bytes": 3 * len(video)})

        # Another account with the same content uploads its own copy.
        cal = self.user("cal")
        self.assertEqual(Device(cal, "phone-1").prepare("vid-9", video, kind="video").json()["duplicate"], False)

    def test_changed_content_is_uploaded_again(self):
        dan = self.user("dan")
        phone = Device(dan, "p")
        first, edited = b"first version", b"edited version"
        target = phone.prepare("s1", first).json()["target_path"]
        self.assertJSON(phone.upload_single(target, first), 201)
        self.assertEqual(phone.complete("s1", first, target).status, 200)

        self.assertJSON(phone.prepare("s1", edited), 200,
                        {"already_exists": False, "duplicate": False, "target_path": target})
        self.assertJSON(phone.complete("s1", first, target), 409, {"error": "backup metadata mismatch"})
        self.assertJSON(phone.upload_single(target, edited), 201)
        self.assertEqual(phone.complete("s1", edited, target).status, 200)
        self.assertEqual(self.stored(dan, target), edited)

    def test_bad_requests(self):
        eve = self.user("eve")
        phone = Device(eve, "p")
        data = b"bytes"
        good = {"device_id": "p", "source_asset_id": "s", "original_name": "a.jpg", "kind": "image", "size": 5,
                "content_hash": sha(data), "captured_at": MAY_2024}
        for change in ({"kind": "Image"}, {"kind": "photo"}, {"size": 0}, {"captured_at": 0}, {"captured_at": -1},
                       {"content_hash": sha(data)[:63]}, {"content_hash": "g" * 64}, {"device_id": "d" * 129},
                       {"device_id": "a b"}, {"original_name": "/"}, {"original_name": "."},
                       {"size": "5"}, {"device_id": None}):
            with self.subTest(change=change):
                body = dict(good, **change)
                body = {k: v for k, v in body.items() if v is not None}
                self.assertJSON(eve.call("POST", "/api/files/backup/prepare", json=body), 400,
                                {"error": "invalid backup metadata"})
        self.assertJSON(eve.call("POST", "/api/files/backup/prepare", body="{"), 400,
                        {"error": "invalid backup metadata"})

        self.assertJSON(phone.complete("never", data, "x.jpg"), 404, {"error": "backup asset not prepared"})
        target = phone.prepare("s", data).json()["target_path"]
        for body in ({"device_id": "p", "source_asset_id": "s", "content_hash": sha(data)},
                     {"device_id": "p", "source_asset_id": "s", "content_hash": sha(data),
                      "target_path": ".orventa-uploads/x"},
                     {"device_id": "p!", "source_asset_id": "s", "content_hash": sha(data), "target_path": target}):
            self.assertJSON(eve.call("POST", "/api/files/backup/complete", json=body), 400,
                            {"error": "invalid backup completion"})
        self.assertJSON(phone.complete("s", data, "elsewhere.jpg"), 409, {"error": "backup metadata mismatch"})
        self.assertEqual(self.db.one("SELECT last_error FROM backup_assets WHERE user_id = ?", (eve.id,)), "")


if __name__ == "__main__":
    unittest.main()
