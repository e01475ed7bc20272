"""Share links: the owner's routes (create, list, revoke) and the visitors'
(folder listing, download, archive, unlock), with expiry, revocation,
passwords and their rate limit, and the confinement of every visitor path
to the shared item."""

import hashlib
import io
import os
import time
import zipfile

from auth_util import Database
from files_util import FileClient, quote, user_dir
from harness import ServerTestCase, auth_headers

SECRET = b"the owner's private words"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class ShareTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The first account is the administrator; the owner is another.
        cls.admin = FileClient(cls.server, cls.server.register_and_login("shareadmin"))
        cls.owner = FileClient(cls.server, cls.server.register_and_login("shareowner"))
        cls.other = FileClient(cls.server, cls.server.register_and_login("shareother"))
        cls.uid = cls.owner.me()["id"]
        cls.owner.list()
        home = cls.home = user_dir(cls.server, cls.uid)
        cls.text = b"0123456789" * 100
        write(os.path.join(home, "shared", "a.txt"), cls.text)
        write(os.path.join(home, "shared", "photo.jpg"), b"\xff\xd8 not really a picture")
        write(os.path.join(home, "shared", "sub", "b.pdf"), b"%PDF-1.4 small")
        write(os.path.join(home, "shared", "sub", "deep", "c.txt"), b"deep down")
        write(os.path.join(home, "private", "secret.txt"), SECRET)
        write(os.path.join(home, "single.txt"), b"one file alone")
        write(os.path.join(cls.server.tmp, "outside.txt"), SECRET)
        os.symlink(os.path.join(cls.server.tmp, "outside.txt"), os.path.join(home, "shared", "link-out"))
        os.symlink(os.path.join(home, "private"), os.path.join(home, "shared", "link-up"))

    # -- helpers ----------------------------------------------------------

    def create(self, client=None, **body):
        return (client or self.owner).call("POST", "/api/shares", json=body)

    def share(self, path, **body):
        resp = self.create(path=path, **body)
        self.assertEqual(resp.status, 201, resp.body)
        return resp.json()["share"]

    def visit(self, token, route="", query=""):
        path = "/api/public/shares/" + token + route + ("?" + query if query else "")
        return self.get(path)

    def unlock(self, token, password):
        return self.post("/api/public/shares/%s/unlock" % token, json={"password": password})

    # -- the owner's routes ----------------------------------------------

    def test_create_list_revoke(self):
        s = self.share("shared/../shared/")
        self.assertEqual(list(s), ["id", "path", "token", "url", "expires_at", "has_password", "created_at"])
        self.assertEqual(s["path"], "shared")
        self.assertEqual(len(s["token"]), 22)
        self.assertEqual(s["url"], "http://127.0.0.1:%d/s/%s" % (self.server.port, s["token"]))
        self.assertIsNone(s["expires_at"])
        self.assertFalse(s["has_password"])
        self.assertLess(abs(s["created_at"] - time.time() * 1000), 60_000)
        # Only the token's hash is kept.
        row = Database(self.server).query("SELECT token_hash FROM share_links WHERE id = ?", (s["id"],))
        self.assertEqual(row[0][0], hashlib.sha256(s["token"].encode()).hexdigest())

        listed = self.owner.call("GET", "/api/shares").json()["shares"]
        mine = [x for x in listed if x["id"] == s["id"]]
        self.assertEqual(mine, [dict(s, token=None, url=None)])
        self.assertEqual(self.other.call("GET", "/api/shares").json(), {"shares": []})

        self.assertEqual(self.visit(s["token"]).status, 200)
        # Another account cannot revoke it; the owner can, once.
        self.assertJSON(self.other.call("DELETE", "/api/shares/%d" % s["id"]), 404, {"error": "share not found"})
        resp = self.owner.call("DELETE", "/api/shares/%d" % s["id"])
        self.assertEqual((resp.status, resp.body), (204, b""))
        self.assertJSON(self.visit(s["token"]), 404, {"error": "share not found"})
        self.assertEqual(self.owner.call("DELETE", "/api/shares/%d" % s["id"]).status, 404)
        self.assertEqual(self.owner.call("DELETE", "/api/shares/x1").status, 404)

    def test_create_errors(self):
        soon = int(time.time() * 1000) - 1
        cases = [
            ({}, 400, "Key: 'Path' Error:Field validation for 'Path' failed on the 'required' tag"),
            ({"path": "/"}, 400, "path is required"),
            ({"path": ".."}, 400, "path is required"),
            ({"path": ".orventa-uploads"}, 400, "invalid path"),
            ({"path": "missing"}, 404, "file not found"),
            ({"path": "shared/link-up"}, 403, None),
            ({"path": "shared", "expires_at": soon}, 400, "expires_at must be in the future"),
            ({"path": "shared", "password": "x" * 73}, 400, "bcrypt: password length exceeds 72 bytes"),
        ]
        for body, status, message in cases:
            with self.subTest(body=body):
                resp = self.create(**body)
                self.assertJSON(resp, status)
                if message:
                    self.assertEqual(resp.json()["error"], message)
        self.assertEqual(self.post("/api/shares", json={"path": "shared"}).status, 401)
        self.assertEqual(self.get("/api/shares").status, 401)

    def test_unknown_expired_and_revoked_answer_alike(self):
        expiring = self.share("single.txt", expires_at=int(time.time() * 1000) + 1500)
        self.assertEqual(self.visit(expiring["token"]).status, 200)
        revoked = self.share("single.txt")
        self.owner.call("DELETE", "/api/shares/%d" % revoked["id"])
        time.sleep(1.6)
        for token in ("AAAAAAAAAAAAAAAAAAAAAA", expiring["token"], revoked["token"], "x" * 200):
            for route in ("", "/download", "/archive"):
                with self.subTest(token=token, route=route):
                    self.assertJSON(self.visit(token, route), 404, {"error": "share not found"})
            self.assertJSON(self.unlock(token, "pw"), 404, {"error": "share not found"})

    def test_client_page(self):
        s = self.share("shared")
        resp = self.get("/s/" + s["token"])
        self.assertEqual(resp.status, 200)
        self.assertTrue(resp.header("Content-Type").startswith("text/html"))

    # -- what visitors see -----------------------------------------------

    def test_folder_listing(self):
        t = self.share("shared")["token"]
        resp = self.visit(t)
        self.assertJSON(resp, 200)
        body = resp.json()
        self.assertEqual((body["name"], body["is_dir"]), ("shared", True))
        self.assertEqual([(e["name"], e["path"], e["is_dir"]) for e in body["entries"] if not e["name"].startswith("link")],
                         [("a.txt", "a.txt", False), ("photo.jpg", "photo.jpg", False), ("sub", "sub", True)])
        for query in ("path=sub", "path=/sub/", "path=sub/deep/.."):
            with self.subTest(query=query):
                body = self.visit(t, query=query).json()
                self.assertEqual(body["name"], "sub")
                self.assertEqual([(e["name"], e["path"]) for e in body["entries"]],
                                 [("b.pdf", "sub/b.pdf"), ("deep", "sub/deep")])
        body = self.visit(t, query="path=sub/b.pdf").json()
        self.assertEqual(body, {"name": "b.pdf", "is_dir": False, "size": 14, "entries": []})
        self.assertJSON(self.visit(t, query="path=nothing"), 404, {"error": "file not found"})
        # Listing a missing folder creates nothing in the owner's tree.
        self.assertFalse(os.path.exists(os.path.join(self.home, "shared", "nothing")))

    def test_links_are_not_shown_to_visitors(self):
        # The owner sees them (and may remove them); a visitor could open
        # neither, so their names are not shown either.
        owned = [e["name"] for e in self.owner.list("shared").json()["entries"]]
        self.assertIn("link-out", owned)
        self.assertIn("link-up", owned)
        t = self.share("shared")["token"]
        body = self.visit(t).json()
        self.assertEqual([e["name"] for e in body["entries"]], ["a.txt", "photo.jpg", "sub"])
        for name in ("link-out", "link-up"):
            with self.subTest(name=name):
                self.assertEqual(self.visit(t, "/download", "path=" + name).status, 403)

    def test_download(self):
        t = self.share("shared")["token"]
        resp = self.get("/api/public/shares/%s/download?path=a.txt" % t, headers={"Range": "bytes=10-19"})
        self.assertEqual(resp.status, 206)
        self.assertEqual(resp.body, self.text[10:20])
        self.assertEqual(resp.header("Content-Range"), "bytes 10-19/1000")
        self.assertEqual(resp.header("Content-Security-Policy"), "sandbox")
        self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")
        cases = [
            ("a.txt", "attachment; filename=a.txt"),
            ("photo.jpg", "inline; filename=photo.jpg"),
            ("sub/b.pdf", "inline; filename=b.pdf"),
        ]
        for path, disposition in cases:
            with self.subTest(path=path):
                resp = self.visit(t, "/download", "path=" + quote(path))
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.header("Content-Disposition"), disposition)
        self.assertEqual(self.visit(t, "/download", "path=sub").status, 400)
        # No cookie or token is needed, and one of the owner's is not used.
        resp = self.get("/api/public/shares/%s/download?path=a.txt" % t,
                        headers={"Cookie": "access_token=" + self.owner.token})
        self.assertEqual(resp.body, self.text)

    def test_file_share(self):
        t = self.share("single.txt")["token"]
        self.assertEqual(self.visit(t).json(), {"name": "single.txt", "is_dir": False, "size": 14, "entries": []})
        self.assertEqual(self.visit(t, "/download").body, b"one file alone")
        for query in ("path=x", "path=../shared/a.txt"):
            with self.subTest(query=query):
                self.assertEqual(self.visit(t, "/download", query).status, 404)
                self.assertEqual(self.visit(t, "", query).status, 404)
        z = zipfile.ZipFile(io.BytesIO(self.visit(t, "/archive").body))
        self.assertEqual(z.namelist(), ["single.txt"])

    def test_archive(self):
        t = self.share("shared")["token"]
        resp = self.visit(t, "/archive")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("Content-Disposition"), "attachment; filename=shared.zip")
        z = zipfile.ZipFile(io.BytesIO(resp.body))
        self.assertEqual(sorted(z.namelist()), [
            "shared/", "shared/a.txt", "shared/photo.jpg", "shared/sub/", "shared/sub/b.pdf",
            "shared/sub/deep/", "shared/sub/deep/c.txt"])
        self.assertEqual(z.read("shared/a.txt"), self.text)
        resp = self.visit(t, "/archive", "path=sub/deep")
        self.assertEqual(resp.header("Content-Disposition"), "attachment; filename=deep.zip")
        self.assertEqual(zipfile.ZipFile(io.BytesIO(resp.body)).read("deep/c.txt"), b"deep down")

    def test_confinement(self):
        t = self.share("shared")["token"]
        # Raw query texts: every way of climbing out, and links inside.
        queries = [
            "path=..", "path=../private/secret.txt", "path=%2e%2e/private/secret.txt",
            "path=%2E%2E%2Fprivate%2Fsecret.txt", "path=..%5Cprivate%5Csecret.txt",
            "path=sub/../../private/secret.txt", "path=/../../private/secret.txt",
            "path=%252e%252e/private/secret.txt", "path=link-out", "path=link-up/secret.txt",
            "path=link-up", "path=%2Fetc%2Fpasswd", "path=sub%00/../../private/secret.txt",
        ]
        for query in queries:
            for route in ("", "/download", "/archive"):
                with self.subTest(query=query, route=route):
                    resp = self.visit(t, route, query)
                    self.assertNotIn(SECRET, resp.body)
                    self.assertNotIn(b"secret.txt", resp.body)
                    if route == "/download":
                        self.assertIn(resp.status, (400, 403, 404))

    # -- passwords --------------------------------------------------------

    def test_password(self):
        locked = self.share("shared", password="open sesame")
        self.assertTrue(locked["has_password"])
        other = self.share("single.txt", password="other")
        t = locked["token"]
        for route in ("", "/download", "/archive"):
            with self.subTest(route=route):
                self.assertJSON(self.visit(t, route, "path=a.txt" if route == "/download" else ""),
                                401, {"error": "password required"})
        self.assertJSON(self.unlock(t, "wrong"), 401, {"error": "invalid password"})
        resp = self.unlock(t, "open sesame")
        self.assertJSON(resp, 200)
        ticket = resp.json()["ticket"]
        self.assertEqual(self.visit(t, "", "ticket=" + ticket).status, 200)
        self.assertEqual(self.visit(t, "/download", "path=a.txt&ticket=" + ticket).body, self.text)
        self.assertEqual(self.visit(t, "/archive", "ticket=" + ticket).status, 200)

        other_ticket = self.unlock(other["token"], "other").json()["ticket"]
        stream = self.owner.ticket("single.txt").json()["url"].split("ticket=")[1]
        for wrong in (other_ticket, stream, self.owner.token, ticket[:-2], "garbage"):
            with self.subTest(ticket=wrong[:20]):
                self.assertJSON(self.visit(t, "", "ticket=" + wrong), 401, {"error": "password required"})
        # The ticket of a password-free share opens nothing else either.
        self.assertJSON(self.visit(other["token"], "", "ticket=" + ticket), 401, {"error": "password required"})

    def test_password_attempts_are_limited(self):
        t = self.share("shared", password="right one")["token"]
        self.assertEqual(self.unlock(t, "right one").status, 200)  # forgiven
        for i in range(10):
            self.assertEqual(self.unlock(t, "guess %d" % i).status, 401)
        self.assertJSON(self.unlock(t, "right one"), 429)
        # Counted per link: another link of the same owner still opens.
        t2 = self.share("shared", password="right one")["token"]
        self.assertEqual(self.unlock(t2, "right one").status, 200)

    # -- accounts ---------------------------------------------------------

    def test_links_end_with_their_account(self):
        token = self.server.register_and_login("leaver")
        leaver = FileClient(self.server, token)
        lid = leaver.me()["id"]
        leaver.upload("note.txt", b"bye")
        t = self.create(leaver, path="note.txt").json()["share"]["token"]
        self.assertEqual(self.visit(t).status, 200)
        admin = lambda method, path, **kw: self.admin.call(method, path, **kw)
        self.assertEqual(admin("PATCH", "/api/admin/users/%d" % lid, json={"disabled": True}).status, 200)
        self.assertEqual(self.visit(t).status, 404)
        self.assertEqual(admin("PATCH", "/api/admin/users/%d" % lid, json={"disabled": False}).status, 200)
        self.assertEqual(self.visit(t).status, 200)
        self.assertIn(admin("DELETE", "/api/admin/users/%d" % lid).status, (200, 204))
        self.assertEqual(self.visit(t).status, 404)
        self.assertEqual(Database(self.server).one("SELECT COUNT(*) FROM share_links WHERE user_id = ?", (lid,)), 0)
