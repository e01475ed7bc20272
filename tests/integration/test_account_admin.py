"""Administration of accounts against the real binary: creating accounts,
resetting a password (one-time password, or mail), deleting an account with
all its data, and the storage each account uses."""

import os
import re
import struct
import time
import unittest
import zlib

from auth_util import SECRET, Database, bearer, call
from files_util import FileClient, tree
from harness import ServerTestCase
from test_auth_reset import MailTestCase

USER_KEYS = ["id", "username", "email", "role", "disabled", "created_at", "updated_at"]
LAST_ADMIN = {"error": "cannot remove the last active administrator"}
SESSION_ENDED = {"error": "account disabled or session expired"}
THUMBNAIL_WAIT = 60.0


def validation(field, tag):
    return "Key: '%s' Error:Field validation for '%s' failed on the '%s' tag" % (field, field, tag)


def png(width, height):
    """A small opaque RGB picture."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(v for x in range(width) for v in (x * 7 % 256, y * 5 % 256, 90))
                   for y in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


class AdminTestCase(ServerTestCase):
    server_env = {"ORVENTA_JWT_SECRET": SECRET, "ORVENTA_REGISTRATION_MODE": "closed"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.db = Database(cls.server)
        resp = call(cls.server, "POST", "/api/auth/register",
                    json={"username": "root", "email": "root@example.com", "password": "rootpass"})
        assert resp.status == 201, resp.body
        cls.root_id = resp.json()["user"]["id"]
        cls.admin = resp.json()["access_token"]

    def call(self, method, path, **kwargs):
        return call(self.server, method, path, **kwargs)

    def as_admin(self, method, path, **kwargs):
        return self.call(method, path, headers=bearer(self.admin), **kwargs)

    def create(self, name, password="secret123", role=None):
        body = {"username": name, "email": name + "@example.com", "password": password}
        if role is not None:
            body["role"] = role
        resp = self.as_admin("POST", "/api/admin/users", json=body)
        self.assertJSON(resp, 201)
        return resp.json()["user"]

    def login(self, name, password="secret123"):
        resp = self.call("POST", "/api/auth/login", json={"username": name, "password": password})
        self.assertJSON(resp, 200)
        return resp.json()


class CreateUserTest(AdminTestCase):
    def test_creates_while_registration_is_closed(self):
        self.assertJSON(self.call("POST", "/api/auth/register",
                                  json={"username": "walkin", "email": "w@example.com", "password": "secret123"}),
                        403, {"error": "registration is closed"})
        made = self.create("vera")
        self.assertEqual(list(made), USER_KEYS)
        self.assertEqual((made["username"], made["email"], made["role"], made["disabled"]),
                         ("vera", "vera@example.com", "user", False))
        boss = self.create("wendy", role="admin")
        self.assertEqual(boss["role"], "admin")
        self.assertEqual(self.login("vera")["user"], made)
        listed = self.as_admin("GET", "/api/admin/users").json()["users"]
        self.assertIn(made, listed)

    def test_refusals(self):
        self.create("xena")
        ok = {"username": "yuri", "email": "yuri@example.com", "password": "secret123"}
        cases = [
            (dict(ok, username="xena"), 409, "username or email already exists"),
            (dict(ok, email="xena@example.com"), 409, "username or email already exists"),
            (dict(ok, username="yu"), 400, validation("Username", "min")),
            (dict(ok, email="not-an-address"), 400, validation("Email", "email")),
            (dict(ok, password="short"), 400, validation("Password", "min")),
            (dict(ok, role="owner"), 400, "role must be admin or user"),
            (dict(ok, password="é" * 72), 500, "failed to hash password"),
        ]
        for body, status, message in cases:
            with self.subTest(body=body):
                self.assertJSON(self.as_admin("POST", "/api/admin/users", json=body), status, {"error": message})
        self.assertEqual(self.db.one("SELECT COUNT(*) FROM users WHERE username = 'yuri'"), 0)

    def test_administrators_only(self):
        self.create("zane")
        token = self.login("zane")["access_token"]
        for method, path in [("POST", "/api/admin/users"), ("POST", "/api/admin/users/1/reset-password"),
                             ("DELETE", "/api/admin/users/1"), ("GET", "/api/admin/usage")]:
            with self.subTest(method=method, path=path):
                self.assertJSON(self.call(method, path, headers=bearer(token)), 403,
                                {"error": "administrator access required"})
                self.assertJSON(self.call(method, path), 401, {"error": "authentication required"})


class TemporaryPasswordTest(AdminTestCase):
    def test_one_time_password_must_be_changed(self):
        user = self.create("olga", password="original1")
        before = self.login("olga", "original1")
        status = self.call("GET", "/api/auth/password-status", headers=bearer(before["access_token"]))
        self.assertJSON(status, 200, {"must_change": False})

        resp = self.as_admin("POST", "/api/admin/users/%d/reset-password" % user["id"])
        self.assertJSON(resp, 200)
        self.assertEqual(list(resp.json()), ["temporary_password"])
        self.assertEqual(resp.header("Cache-Control"), "no-store")
        temporary = resp.json()["temporary_password"]
        self.assertGreaterEqual(len(temporary), 16)

        # The user's sessions ended; the old password is gone.
        self.assertJSON(self.call("GET", "/api/auth/me", headers=bearer(before["access_token"])), 401, SESSION_ENDED)
        self.assertEqual(self.call("POST", "/api/auth/refresh",
                                   json={"refresh_token": before["refresh_token"]}).status, 401)
        self.assertEqual(self.call("POST", "/api/auth/login",
                                   json={"username": "olga", "password": "original1"}).status, 401)

        # Sign-in answers exactly as always; the separate status tells the
        # client a new password is due.
        signed_in = self.login("olga", temporary)
        self.assertEqual(set(signed_in), {"access_token", "refresh_token", "user"})
        self.assertEqual(list(signed_in["user"]), USER_KEYS)
        headers = bearer(signed_in["access_token"])
        self.assertJSON(self.call("GET", "/api/auth/password-status", headers=headers), 200, {"must_change": True})

        changed = self.call("POST", "/api/auth/password", headers=headers,
                            json={"current_password": temporary, "new_password": "chosen22"})
        self.assertJSON(changed, 200)
        fresh = bearer(changed.json()["access_token"])
        self.assertJSON(self.call("GET", "/api/auth/password-status", headers=fresh), 200, {"must_change": False})
        self.login("olga", "chosen22")
        self.assertEqual(self.call("POST", "/api/auth/login",
                                   json={"username": "olga", "password": temporary}).status, 401)

    def test_unknown_and_malformed_ids(self):
        for path, status, message in [("/api/admin/users/999999/reset-password", 404, "user not found"),
                                      ("/api/admin/users/0/reset-password", 400, "invalid user id"),
                                      ("/api/admin/users/x/reset-password", 400, "invalid user id")]:
            with self.subTest(path=path):
                self.assertJSON(self.as_admin("POST", path), status, {"error": message})


class MailedResetTest(MailTestCase):
    def test_reset_link_is_mailed(self):
        admin = self.new_user("mailroot")
        user = self.new_user("mailuser", "original1")
        resp = self.call("POST", "/api/admin/users/%d/reset-password" % user["user"]["id"],
                         headers=bearer(admin["access_token"]))
        self.assertJSON(resp, 200, {"mailed": True})
        mails = [m for m in self.smtp.messages() if m["rcpt_tos"] == ["<mailuser@example.com>"]]
        self.assertEqual(len(mails), 1)
        token = re.search(r"token=([0-9a-f]{64})", mails[0]["data"]).group(1)
        # The password stays until the user follows the link.
        self.assertJSON(self.login("mailuser", "original1"), 200)
        self.assertJSON(self.reset(token, "fromlink1"), 200, {"status": "ok"})
        self.assertJSON(self.login("mailuser", "fromlink1"), 200)


class RefusedMailResetTest(MailTestCase):
    smtp_args = ("--refuse-sender",)

    def test_undelivered_mail_is_reported_and_changes_nothing(self):
        admin = self.new_user("refroot")
        user = self.new_user("refuser", "original1")
        resp = self.call("POST", "/api/admin/users/%d/reset-password" % user["user"]["id"],
                         headers=bearer(admin["access_token"]))
        self.assertJSON(resp, 502, {"error": "failed to send password reset email"})
        rows = self.reset_rows(user["user"]["id"])
        self.assertEqual(len(rows), 1)
        self.assertIsNotNone(rows[0][1], "the undelivered token is no longer usable")
        self.assertJSON(self.login("refuser", "original1"), 200)


class DeleteUserTest(AdminTestCase):
    def populate(self, name):
        """An account with a note, files, a thumbnail, a backup row and an
        open session; returns (id, tokens)."""
        user = self.create(name)
        tokens = self.login(name)
        files = FileClient(self.server, tokens["access_token"])
        resp = self.call("POST", "/api/notes", headers=bearer(tokens["access_token"]),
                         json={"title": name + " diary", "body": "words of " + name})
        self.assertJSON(resp, 201)
        self.assertJSON(files.upload("a.txt", b"hello " + name.encode(), path="docs"), 201)
        self.assertJSON(files.upload("pic.png", png(40, 30), path="pics"), 201)
        body = {"device_id": "phone", "source_asset_id": "s1", "original_name": "IMG_1.jpg", "kind": "image",
                "size": 5, "content_hash": "ab" * 32, "captured_at": 1715000000000}
        self.assertEqual(files.call("POST", "/api/files/backup/prepare", json=body).status, 200)
        deadline = time.monotonic() + THUMBNAIL_WAIT
        # The substring index takes new notes in the background: settled
        # first, so the other account's holdings hold still while compared.
        while self.db.one("SELECT COUNT(*) FROM notes_trigram_pending p JOIN notes n ON n.id = p.note_id "
                          "WHERE n.user_id = ?", (user["id"],)):
            self.assertLess(time.monotonic(), deadline, "note not indexed")
            time.sleep(0.1)
        while self.db.one("SELECT thumbnail_status FROM media_assets WHERE user_id = ? AND path = 'pics/pic.png'",
                          (user["id"],)) != "ready":
            self.assertLess(time.monotonic(), deadline, "thumbnail not made")
            time.sleep(0.2)
        return user["id"], tokens

    def user_tables(self):
        rows = self.db.query(
            "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' "
            "AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.name = 'user_id')")
        return sorted(r[0] for r in rows)

    def holdings(self, user_id):
        """Every row and file of the account."""
        rows = {t: self.db.one('SELECT COUNT(*) FROM "%s" WHERE user_id = ?' % t, (user_id,))
                for t in self.user_tables()}
        rows["note_file_states"] = self.db.one(
            "SELECT COUNT(*) FROM note_file_states s JOIN notes n ON n.id = s.note_id WHERE n.user_id = ?",
            (user_id,))
        rows["notes_trigram_pending"] = self.db.one(
            "SELECT COUNT(*) FROM notes_trigram_pending p JOIN notes n ON n.id = p.note_id WHERE n.user_id = ?",
            (user_id,))
        rows["users"] = self.db.one("SELECT COUNT(*) FROM users WHERE id = ?", (user_id,))
        d = self.server.data_dir
        folders = {f: tree(os.path.join(d, f, str(user_id))) if os.path.isdir(os.path.join(d, f, str(user_id)))
                   else None for f in ("files", "notes", os.path.join("cache", "thumbnails"))}
        return rows, folders

    def test_removes_every_row_and_file_of_the_account_only(self):
        gone, gone_tokens = self.populate("dora")
        kept, kept_tokens = self.populate("ella")
        rows, folders = self.holdings(gone)
        for table in ("notes", "notes_fts", "media_assets", "backup_assets", "refresh_tokens", "refresh_sessions"):
            self.assertGreater(rows[table], 0, table)
        for folder, listing in folders.items():
            self.assertTrue(listing, folder)
        kept_before = self.holdings(kept)

        resp = self.as_admin("DELETE", "/api/admin/users/%d" % gone)
        self.assertEqual(resp.status, 204, resp.body)
        rows, folders = self.holdings(gone)
        self.assertEqual({t: n for t, n in rows.items() if n}, {})
        self.assertEqual({f: listing for f, listing in folders.items() if listing is not None}, {})
        self.assertEqual(self.holdings(kept), kept_before)

        self.assertJSON(self.call("GET", "/api/auth/me", headers=bearer(gone_tokens["access_token"])), 401,
                        SESSION_ENDED)
        self.assertEqual(self.call("POST", "/api/auth/refresh",
                                   json={"refresh_token": gone_tokens["refresh_token"]}).status, 401)
        self.assertJSON(self.call("GET", "/api/auth/me", headers=bearer(kept_tokens["access_token"])), 200)
        self.assertJSON(self.as_admin("DELETE", "/api/admin/users/%d" % gone), 404, {"error": "user not found"})
        for path in ("/api/admin/users/0", "/api/admin/users/abc"):
            self.assertJSON(self.as_admin("DELETE", path), 400, {"error": "invalid user id"})

    def test_usage_per_account(self):
        user = self.create("fern")
        files = FileClient(self.server, self.login("fern")["access_token"])
        self.assertJSON(files.upload("one.bin", b"x" * 1000, path="a"), 201)
        self.assertJSON(files.upload("two.bin", b"y" * 24, path="a/b"), 201)
        for title in ("n1", "n2"):
            self.assertEqual(files.call("POST", "/api/notes", json={"title": title, "body": "b"}).status, 201)
        resp = self.as_admin("GET", "/api/admin/usage")
        self.assertJSON(resp, 200)
        usage = {u["user_id"]: u for u in resp.json()["usage"]}
        self.assertEqual(usage[user["id"]], {"user_id": user["id"], "bytes": 1024, "files": 2, "notes": 2})
        ids = [u["id"] for u in self.as_admin("GET", "/api/admin/users").json()["users"]]
        self.assertEqual([u["user_id"] for u in resp.json()["usage"]], ids)


class LastAdminTest(AdminTestCase):
    def test_last_enabled_admin_cannot_be_deleted(self):
        path = "/api/admin/users/%d" % self.root_id
        self.assertJSON(self.as_admin("DELETE", path), 409, LAST_ADMIN)
        # A disabled second administrator does not count.
        other = self.create("gina", role="admin")
        self.assertJSON(self.as_admin("PATCH", "/api/admin/users/%d" % other["id"], json={"disabled": True}), 200)
        self.assertJSON(self.as_admin("DELETE", path), 409, LAST_ADMIN)
        self.assertEqual(self.db.one("SELECT COUNT(*) FROM users WHERE id = ?", (self.root_id,)), 1)
        self.assertJSON(self.as_admin("GET", "/api/auth/me"), 200)

        # With another enabled administrator it goes, even when it is the caller.
        self.assertJSON(self.as_admin("PATCH", "/api/admin/users/%d" % other["id"], json={"disabled": False}), 200)
        resp = self.as_admin("DELETE", path)
        self.assertEqual(resp.status, 204, resp.body)
        self.assertJSON(self.as_admin("GET", "/api/auth/me"), 401, SESSION_ENDED)
        gina = bearer(self.login("gina")["access_token"])
        self.assertJSON(self.call("DELETE", "/api/admin/users/%d" % other["id"], headers=gina), 409, LAST_ADMIN)


if __name__ == "__main__":
    unittest.main()
