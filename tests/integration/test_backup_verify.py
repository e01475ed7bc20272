"""Verified backup completion against the real binary: with "verify" the
stored file must have the prepared size and SHA-256 before the asset
counts as backed up, whichever way it was uploaded; the digest an upload
computed is the one used, and only while the file is the one it was
computed from."""

import os
import posixpath
import time

from auth_util import Database, call, fresh_source
from files_util import FileClient, user_dir
from harness import ServerTestCase
from test_backup import Device, sha
from webdav_util import DavClient

MISMATCH = {"error": "backup file does not match"}


class VerifiedDevice(Device):
    def complete_verified(self, source, data, target, verify=True):
        return self.client.call("POST", "/api/files/backup/complete", json={
            "device_id": self.device_id, "source_asset_id": source, "content_hash": sha(data),
            "target_path": target, "verify": verify})


class BackupVerifyTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = Database(cls.server)
        cls.users = 0

    def device(self):
        BackupVerifyTest.users += 1
        name = "verifier%d" % BackupVerifyTest.users
        # Each from an address of its own, clear of the registration limit.
        source = fresh_source()
        account = {"username": name, "email": name + "@example.com", "password": "secret123"}
        self.assertEqual(call(self.server, "POST", "/api/auth/register", json=account, source=source).status, 201)
        token = call(self.server, "POST", "/api/auth/login", json={"username": name, "password": "secret123"},
                     source=source).json()["access_token"]
        client = FileClient(self.server, token)
        dav = DavClient(self.server, name, "secret123")
        client.id = client.me()["id"]
        client.list()  # makes the user's folder, which WebDAV needs
        client.dav = dav
        return VerifiedDevice(client, "phone-" + name)

    def status(self, dev):
        return dev.client.call("GET", "/api/files/backup/status").json()

    def local(self, dev, target):
        return os.path.join(user_dir(self.server, dev.client.id), target)

    def prepared(self, dev, source, data):
        resp = dev.prepare(source, data)
        self.assertEqual(resp.status, 200, resp.body)
        return resp.json()["target_path"]

    def upload(self, dev, how, target, data):
        if how == "single":
            self.assertEqual(dev.upload_single(target, data).status, 201)
        elif how == "chunks":
            self.assertEqual(dev.upload_chunks(target, data, 40_000).status, 201)
        else:
            folder = posixpath.dirname(target)
            path = ""
            for part in folder.split("/"):
                path += "/" + part
                dev.client.dav.mkcol("/webdav" + path)
            self.assertEqual(dev.client.dav.put("/webdav/" + target, data).status, 201)

    def test_uploads_record_the_digest_of_what_they_stored(self):
        for how in ("single", "chunks", "webdav"):
            with self.subTest(how=how):
                dev = self.device()
                data = os.urandom(100_000)
                target = self.prepared(dev, "a1", data)
                self.upload(dev, how, target, data)
                st = os.stat(self.local(dev, target))
                self.assertEqual(self.db.one("SELECT sha256 FROM file_digests WHERE inode = ? AND size = ?",
                                             (st.st_ino, st.st_size)), sha(data))
                self.assertJSON(dev.complete_verified("a1", data, target), 200,
                                {"status": "completed", "target_path": target})

    def test_uploads_no_backup_waits_for_are_not_hashed_yet_verify(self):
        # Only a path a backup waits for is hashed on the way in. A file
        # that got there another way (here: moved) has no digest, so the
        # verification reads it, and a wrong content is still caught.
        for how in ("single", "chunks", "webdav"):
            for label, stored, status in (("same bytes", None, 200), ("other bytes", b"x", 409)):
                with self.subTest(how=how, content=label):
                    dev = self.device()
                    data = os.urandom(90_000)
                    target = self.prepared(dev, "a1", data)
                    staged = posixpath.join(posixpath.dirname(target), "staged.bin")
                    self.upload(dev, how, staged, data if stored is None else data[:-1] + stored)
                    st = os.stat(self.local(dev, staged))
                    self.assertIsNone(self.db.one("SELECT sha256 FROM file_digests WHERE inode = ?", (st.st_ino,)))
                    resp = dev.client.call("POST", "/api/files/move", json={"from": staged, "to": target})
                    self.assertEqual(resp.status, 200, resp.body)
                    self.assertJSON(dev.complete_verified("a1", data, target), status,
                                    MISMATCH if status == 409 else None)

    def test_a_file_that_does_not_match_stays_pending(self):
        data = os.urandom(50_000)
        flipped = bytes([data[0] ^ 1]) + data[1:]
        cases = [
            # (what is uploaded, verify member, status, body)
            ("truncated", data[:-1], True, 409, MISMATCH),
            ("longer", data + b"x", True, 409, MISMATCH),
            ("other bytes", flipped, True, 409, MISMATCH),
            ("truncated, no verify", data[:-1], None, 200, None),
            ("truncated, verify false", data[:-1], False, 200, None),
        ]
        for label, stored, verify, status, body in cases:
            with self.subTest(label):
                dev = self.device()
                target = self.prepared(dev, "a1", data)
                self.upload(dev, "single", target, stored)
                if verify is None:
                    resp = dev.complete("a1", data, target)
                else:
                    resp = dev.complete_verified("a1", data, target, verify)
                self.assertJSON(resp, status, body)
                pending = 1 if status == 409 else 0
                self.assertEqual(self.status(dev)["pending"], pending)
                if status == 409:
                    # The right upload then completes it.
                    self.upload(dev, "single", target, data)
                    self.assertJSON(dev.complete_verified("a1", data, target), 200)
                    self.assertEqual(self.status(dev), {"pending": 0, "completed": 1, "completed_bytes": len(data)})

    def test_bad_verify_member(self):
        dev = self.device()
        data = b"photo"
        target = self.prepared(dev, "a1", data)
        self.upload(dev, "single", target, data)
        for verify in ("yes", 1, [True]):
            with self.subTest(verify=verify):
                self.assertJSON(dev.complete_verified("a1", data, target, verify), 400,
                                {"error": "invalid backup completion"})
        self.assertJSON(dev.complete_verified("a1", data, target), 200)

    def test_file_changed_behind_the_server_is_read_again(self):
        # Same size, another content, in place: the recorded digest belongs
        # to the old content and must not vouch for the new one.
        dev = self.device()
        data = os.urandom(80_000)
        target = self.prepared(dev, "a1", data)
        self.upload(dev, "single", target, data)
        with open(self.local(dev, target), "r+b") as f:
            f.seek(40_000)
            f.write(b"\0" * 16)
        self.assertJSON(dev.complete_verified("a1", data, target), 409, MISMATCH)

        # Put right behind the server's back too: no digest is recorded for
        # this file, so it is read, and it matches.
        with open(self.local(dev, target), "r+b") as f:
            f.seek(40_000)
            f.write(data[40_000:40_016])
        self.assertJSON(dev.complete_verified("a1", data, target), 200)

    def test_recorded_digest_is_used_without_reading_the_file(self):
        # The digest of the upload stands for the file while its identity
        # holds: a wrong one recorded for it is believed, a proof that the
        # file was not read again.
        dev = self.device()
        data = os.urandom(60_000)
        target = self.prepared(dev, "a1", data)
        self.upload(dev, "single", target, data)
        st = os.stat(self.local(dev, target))
        self.db.exec("UPDATE file_digests SET sha256 = ? WHERE inode = ?", ("0" * 64, st.st_ino))
        self.assertJSON(dev.complete_verified("a1", data, target), 409, MISMATCH)
        self.assertEqual(self.status(dev)["pending"], 1)
        time.sleep(0.05)  # past the file system's clock tick
        # A rename changes the file's identity (its change time): the
        # recorded row no longer applies, the file is read and matches.
        os.rename(self.local(dev, target), self.local(dev, target) + ".x")
        os.rename(self.local(dev, target) + ".x", self.local(dev, target))
        self.assertJSON(dev.complete_verified("a1", data, target), 200)


if __name__ == "__main__":
    import unittest
    unittest.main()
