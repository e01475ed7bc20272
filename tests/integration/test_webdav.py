"""WebDAV through the real server: credentials, the answers clients rely
on, uploads that must not lose data, confinement to the user's folder, and
per-user locks."""

import os
import re
import shutil
import socket
import tempfile
import time
import unittest

from auth_util import Database, bearer, call, fresh_source
from files_util import FileClient, StoredTree
from harness import ON_S3, ServerTestCase, auth_headers, local_disk_only
from webdav_util import DAV, DavClient, basic, make_user, multistatus, user_folder

UNAUTHORIZED_BODY = b"unauthorized\n"


def fresh_user(server, name, password="secret123"):
    """As make_user, from an address of its own: tests that need many
    accounts stay clear of the registration limit."""
    source = fresh_source()
    account = {"username": name, "email": name + "@example.com", "password": password}
    resp = call(server, "POST", "/api/auth/register", json=account, source=source)
    assert resp.status == 201, resp.body
    token = call(server, "POST", "/api/auth/login", json={"username": name, "password": password},
                 source=source).json()["access_token"]
    user_id = call(server, "GET", "/api/auth/me", headers=bearer(token)).json()["user"]["id"]
    call(server, "GET", "/api/files/list", headers=bearer(token))
    return user_id, DavClient(server, name, password)


class WebDAVTest(ServerTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.alice_id, cls.alice_token, cls.alice = make_user(cls.server, "alice")
        cls.bob_id, _, cls.bob = make_user(cls.server, "bob")

    def folder(self, user_id=None):
        return user_folder(self.server, user_id or self.alice_id)

    def stored(self, user_id=None):
        return StoredTree(self.server, user_id or self.alice_id)

    def assertUnauthorized(self, resp):
        self.assertEqual(resp.status, 401, resp.body)
        self.assertEqual(resp.header("WWW-Authenticate"), 'Basic realm="Orventa WebDAV"')
        self.assertEqual(resp.body, UNAUTHORIZED_BODY)
        self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")

    # -- credentials ------------------------------------------------------

    def test_refused_credentials_get_the_same_answer(self):
        cases = [
            ("none", {}),
            ("wrong password", {"Authorization": basic("alice", "wrong-password")}),
            ("unknown user", {"Authorization": basic("nobody", "secret123")}),
            ("not base64", {"Authorization": "Basic !!!"}),
            ("no colon", {"Authorization": "Basic YWxpY2U="}),
            ("bearer token", {"Authorization": "Bearer " + self.alice_token}),
        ]
        for name, headers in cases:
            for method in ("PROPFIND", "GET", "OPTIONS", "BREW"):
                with self.subTest(name, method=method):
                    self.assertUnauthorized(self.request(method, "/webdav/", headers=headers))

    def test_disabled_account_is_refused(self):
        carol_id, _, carol = make_user(self.server, "carol")
        self.assertEqual(carol.propfind("/webdav/", depth="0").status, 207)
        resp = self.request("PATCH", "/api/admin/users/%d" % carol_id, json={"disabled": True},
                            headers=auth_headers(self.alice_token))
        self.assertEqual(resp.status, 200, resp.body)
        self.assertUnauthorized(carol.propfind("/webdav/", depth="0"))

    def test_remembered_credentials_end_with_the_account_change(self):
        # A first request proves the password (and lets the server remember
        # it); the very next one after the change must be refused. Each
        # case has an address of its own, clear of other tests' failures.
        db = Database(self.server)
        fresh_user(self.server, "dave", password="dave-password")
        dave_hash = db.one("SELECT password_hash FROM users WHERE username = 'dave'")

        def propfind(user, password, source):
            return call(self.server, "PROPFIND", "/webdav/", source=source,
                        headers={"Authorization": basic(user, password), "Depth": "0"}).status

        def set_hash(user_id):
            db.exec("UPDATE users SET password_hash = ? WHERE id = ?", (dave_hash, user_id))

        def patch(user_id, change):
            resp = self.request("PATCH", "/api/admin/users/%d" % user_id, json=change,
                                headers=auth_headers(self.alice_token))
            self.assertEqual(resp.status, 200, resp.body)

        def bump_version(user_id):
            db.exec("UPDATE users SET token_version = token_version + 1 WHERE id = ?", (user_id,))

        def delete(user_id):
            db.exec("DELETE FROM users WHERE id = ?", (user_id,))

        # (case, change, old password still good after it)
        cases = [
            ("password changed", set_hash, False),
            ("role changed", lambda user_id: patch(user_id, {"role": "admin"}), True),
            ("token version changed", bump_version, True),
            ("disabled", lambda user_id: patch(user_id, {"disabled": True}), False),
            ("deleted", delete, False),
        ]
        for i, (name, change, still_good) in enumerate(cases):
            with self.subTest(name):
                user = "cached%d" % i
                user_id, _ = fresh_user(self.server, user)
                source = fresh_source()
                for _ in range(3):
                    self.assertEqual(propfind(user, "secret123", source), 207)
                change(user_id)
                self.assertEqual(propfind(user, "secret123", source), 207 if still_good else 401)
                if change is set_hash:
                    # The new password works at once.
                    self.assertEqual(propfind(user, "dave-password", source), 207)

    def test_remembered_credentials_still_count_wrong_passwords(self):
        fresh_user(self.server, "frank")
        source = fresh_source()

        def propfind(password):
            return call(self.server, "PROPFIND", "/webdav/", source=source,
                        headers={"Authorization": basic("frank", password), "Depth": "0"}).status

        self.assertEqual(propfind("secret123"), 207)
        statuses = [propfind("not-his-password") for _ in range(12)]
        self.assertEqual(statuses, [401] * 10 + [429] * 2)
        # The limit holds the remembered password too until the minute has
        # passed.
        self.assertEqual(propfind("secret123"), 429)

    def test_unknown_method_is_400_and_options_announces_class_2(self):
        self.assertEqual(self.alice.call("BREW", "/webdav/").status, 400)
        resp = self.alice.call("OPTIONS", "/webdav/")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("DAV"), "1, 2")
        self.assertIn("PROPFIND", resp.header("Allow"))
        # Both mounts reach the handler.
        self.assertEqual(self.alice.call("OPTIONS", "/webdav").status, 200)

    # -- content ----------------------------------------------------------

    def test_get_is_sandboxed_and_serves_ranges(self):
        page = b"<html><script>alert(1)</script></html>"
        self.assertEqual(self.alice.put("/webdav/page.html", page).status, 201)
        resp = self.alice.get("/webdav/page.html")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.body, page)
        self.assertEqual(resp.header("Content-Security-Policy"), "sandbox")
        self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")
        self.assertTrue(resp.header("ETag"))
        part = self.alice.get("/webdav/page.html", headers={"Range": "bytes=6-13"})
        self.assertEqual(part.status, 206)
        self.assertEqual(part.body, b"<script>")
        self.assertEqual(part.header("Content-Security-Policy"), "sandbox")
        head = self.alice.call("HEAD", "/webdav/page.html")
        self.assertEqual((head.status, head.body), (200, b""))
        self.assertEqual(head.header("Content-Length"), str(len(page)))

    def test_put_replaces_and_reports_created_or_replaced(self):
        self.assertEqual(self.alice.put("/webdav/replace.txt", b"first version").status, 201)
        self.assertEqual(self.alice.put("/webdav/replace.txt", b"second").status, 204)
        self.assertEqual(self.alice.get("/webdav/replace.txt").body, b"second")
        self.assertEqual(self.alice.put("/webdav/no-such-dir/x.txt", b"x").status, 409)
        self.assertEqual(self.alice.mkcol("/webdav/replace-dir").status, 201)
        self.assertEqual(self.alice.put("/webdav/replace-dir", b"x").status, 405)

    def test_chunked_put_after_empty_put_stores_whole_body(self):
        # The way macOS Finder uploads: an empty file first, then the body
        # in chunks without a Content-Length.
        self.assertEqual(self.alice.put("/webdav/finder.bin", b"").status, 201)
        chunks = [os.urandom(100_000) for _ in range(7)] + [b"tail"]
        resp = self.alice.chunked_put("/webdav/finder.bin", chunks)
        self.assertEqual(resp.status, 204, resp.body)
        self.assertEqual(self.alice.get("/webdav/finder.bin").body, b"".join(chunks))

    def test_cut_off_put_keeps_old_content_and_leaves_no_temporary_file(self):
        self.assertEqual(self.alice.put("/webdav/keep.txt", b"precious content").status, 201)
        head = ("PUT /webdav/keep.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n"
                "Content-Length: 1000000\r\n\r\n" % basic("alice", "secret123")).encode()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(head + b"x" * 50_000)
        # The access log shows the cut-off PUT once the server has given up
        # on it.
        deadline = time.monotonic() + 60
        while self.server.stdout_text().count('PUT      "/webdav/keep.txt"') < 2:
            self.assertLess(time.monotonic(), deadline, "the cut-off PUT never ended")
            time.sleep(0.1)
        self.assertEqual(self.alice.get("/webdav/keep.txt").body, b"precious content")
        self.assertEqual([n for n in self.stored().tree() if n.endswith(".tmp")], [])

    def test_put_shows_in_file_listing(self):
        self.assertEqual(self.alice.put("/webdav/listed.txt", b"abc").status, 201)
        entries = self.request("GET", "/api/files/list", headers=auth_headers(self.alice_token)).json()["entries"]
        self.assertIn("listed.txt", [e["name"] for e in entries])

    # -- collections and properties ---------------------------------------

    def test_propfind_lists_top_folder_with_live_properties(self):
        # An open upload session makes the reserved folder, on either backend.
        uploads = FileClient(self.server, self.alice_token)
        resp = uploads.call("POST", "/api/files/upload/init",
                            json={"file_name": "later.bin", "total_chunks": 2, "total_size": 2, "chunk_size": 1})
        self.assertIn(resp.status, (200, 201), resp.body)
        self.alice.put("/webdav/props.txt", b"12345")
        found, _ = multistatus(self.alice.propfind("/webdav/", depth="1"))
        self.assertIn("/webdav/", found)
        self.assertIn("/webdav/.orventa-uploads/", found)
        self.assertEqual(found["/webdav/"][DAV + "resourcetype"].find(DAV + "collection").tag,
                         DAV + "collection")
        f = found["/webdav/props.txt"]
        self.assertEqual(f[DAV + "getcontentlength"].text, "5")
        self.assertEqual(f[DAV + "getcontenttype"].text, "text/plain; charset=utf-8")
        self.assertEqual(f[DAV + "displayname"].text, "props.txt")
        for name in ("getetag", "getlastmodified", "creationdate", "supportedlock", "lockdiscovery"):
            self.assertIn(DAV + name, f)

    def test_empty_propfind_body_means_allprop_and_depth_zero_is_one_response(self):
        resp = self.alice.propfind("/webdav/", depth="0")
        self.assertEqual(resp.status, 207)
        found, _ = multistatus(resp)
        self.assertEqual(list(found), ["/webdav/"])

    def test_quota_properties_are_true_figures(self):
        body = ('<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop>'
                '<D:quota-available-bytes/><D:quota-used-bytes/></D:prop></D:propfind>')
        dan_id, _, dan = make_user(self.server, "dan")
        dan.put("/webdav/a.bin", b"a" * 1000)
        dan.mkcol("/webdav/sub")
        dan.put("/webdav/sub/b.bin", b"b" * 234)
        found, _ = multistatus(dan.propfind("/webdav/", depth="0", body=body))
        props = found["/webdav/"]
        self.assertEqual(int(props[DAV + "quota-used-bytes"].text), 1234)
        if not ON_S3:  # an object store has no free space to tell
            st = os.statvfs(user_folder(self.server, dan_id))
            free = st.f_bavail * st.f_frsize
            # Other tests may write beside this one meanwhile.
            slack = max(256 << 20, st.f_blocks * st.f_frsize // 50)
            self.assertLess(abs(int(props[DAV + "quota-available-bytes"].text) - free), slack)
        # Writes through WebDAV keep the figure current.
        dan.put("/webdav/c.bin", b"c" * 66)
        dan.delete("/webdav/a.bin")
        found, _ = multistatus(dan.propfind("/webdav/", depth="0", body=body))
        self.assertEqual(int(found["/webdav/"][DAV + "quota-used-bytes"].text), 300)

    def test_dead_properties_follow_move_and_copy(self):
        self.alice.put("/webdav/dead.txt", b"x")
        patch = ('<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:example">'
                 '<D:set><D:prop><Z:colour>blue</Z:colour></D:prop></D:set></D:propertyupdate>')
        self.assertEqual(self.alice.call("PROPPATCH", "/webdav/dead.txt", body=patch).status, 207)
        dest = self.server.url("/webdav/dead-moved.txt")
        self.assertEqual(self.alice.call("MOVE", "/webdav/dead.txt", headers={"Destination": dest}).status, 201)
        self.assertEqual(self.alice.call("COPY", "/webdav/dead-moved.txt",
                                         headers={"Destination": self.server.url("/webdav/dead-copy.txt")}).status,
                         201)
        ask = ('<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><Z:colour xmlns:Z="urn:example"/>'
               '</D:prop></D:propfind>')
        for path in ("/webdav/dead-moved.txt", "/webdav/dead-copy.txt"):
            found, _ = multistatus(self.alice.propfind(path, depth="0", body=ask))
            self.assertEqual(found[path]["{urn:example}colour"].text, "blue")
        # Setting a live property fails the whole request.
        bad = ('<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:example"><D:set><D:prop>'
               '<D:getetag>x</D:getetag><Z:size>big</Z:size></D:prop></D:set></D:propertyupdate>')
        resp = self.alice.call("PROPPATCH", "/webdav/dead-copy.txt", body=bad)
        self.assertEqual(resp.status, 207)
        self.assertIn(b"403 Forbidden", resp.body)
        self.assertIn(b"424 Failed Dependency", resp.body)

    def test_malformed_and_dangerous_xml_is_refused(self):
        deep = "<a>" * 200 + "</a>" * 200
        bodies = {
            "malformed": "<D:propfind xmlns:D='DAV:'><D:prop>",
            "external entity": ('<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>'
                                '<D:propfind xmlns:D="DAV:"><D:prop><x>&e;</x></D:prop></D:propfind>'),
            "entity expansion": ('<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>'
                                 '<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'),
            "deep nesting": '<D:propfind xmlns:D="DAV:"><D:prop>' + deep + "</D:prop></D:propfind>",
            "wrong root": '<D:propertyupdate xmlns:D="DAV:"/>',
            "empty prefix namespace": '<D:propfind xmlns:D="DAV:"><D:prop><b:x xmlns:b=""/></D:prop></D:propfind>',
        }
        for name, body in bodies.items():
            with self.subTest(name):
                self.assertEqual(self.alice.propfind("/webdav/", depth="0", body=body).status, 400)
                self.assertEqual(self.alice.call("PROPPATCH", "/webdav/", body=body).status, 400)
                self.assertEqual(self.alice.call("LOCK", "/webdav/lock-xml.txt", body=body).status, 400)
        self.assertFalse(self.stored().exists("lock-xml.txt"))

    # -- confinement ------------------------------------------------------

    def test_paths_never_leave_the_user_folder(self):
        self.assertEqual(self.alice.put("/webdav/a/../../b.txt", b"b").status, 201)
        self.assertEqual(self.stored().read("b.txt"), b"b")
        self.assertEqual(self.alice.put("/webdav/%2e%2e/%2e%2e/c.txt", b"c").status, 201)
        self.assertEqual(self.stored().read("c.txt"), b"c")
        self.assertEqual(self.alice.put("/webdav/sub%2F..%2F..%2Fd.txt", b"d").status, 201)
        self.assertEqual(self.stored().read("d.txt"), b"d")
        # Bob sees none of it.
        self.assertEqual(self.bob.get("/webdav/b.txt").status, 404)

    def test_backslash_names_do_not_exist(self):
        self.alice.mkcol("/webdav/bs")
        self.alice.put("/webdav/bs/x.txt", b"x")
        for method, body in (("GET", None), ("PUT", b"y"), ("MKCOL", None), ("DELETE", None), ("PROPFIND", None)):
            with self.subTest(method):
                self.assertEqual(self.alice.call(method, "/webdav/bs%5Cx.txt", body=body).status, 404)
        self.assertEqual(self.stored().tree("bs"), ["x.txt"])
        self.assertEqual([n for n in self.stored().tree() if "\\" in n], [])

    def test_destination_outside_the_mount_or_host_is_refused(self):
        self.alice.put("/webdav/src.txt", b"s")
        port = self.server.port
        cases = [
            ("http://example.com:%d/webdav/x.txt" % port, 502),
            ("http://127.0.0.1:%d/api/files/x.txt" % port, 502),
            ("http://127.0.0.1:%d/webdavx/x.txt" % port, 502),
        ]
        for dest, status in cases:
            with self.subTest(dest):
                self.assertEqual(self.alice.call("COPY", "/webdav/src.txt", headers={"Destination": dest}).status,
                                 status)
        # Climbing out in the Destination ends at the top of the user folder.
        dest = "http://127.0.0.1:%d/webdav/../../../escaped.txt" % port
        self.assertEqual(self.alice.call("COPY", "/webdav/src.txt", headers={"Destination": dest}).status, 201)
        self.assertEqual(self.stored().read("escaped.txt"), b"s")
        dest = "/webdav/%2e%2e%2F%2e%2e%2Fpath-only.txt"
        self.assertEqual(self.alice.call("MOVE", "/webdav/escaped.txt", headers={"Destination": dest}).status, 201)
        self.assertEqual(self.stored().read("path-only.txt"), b"s")

    @local_disk_only("plants links on the disk")
    def test_symbolic_links_out_of_the_folder_are_not_followed(self):
        outside = tempfile.mkdtemp(prefix="orventa-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "secret.txt"), "wb") as f:
            f.write(b"secret")
        os.symlink(outside, os.path.join(self.folder(), "escape"))
        os.symlink(os.path.join(outside, "secret.txt"), os.path.join(self.folder(), "secret-link"))
        self.assertIn(self.alice.get("/webdav/escape/secret.txt").status, (403, 404))
        self.assertIn(self.alice.get("/webdav/secret-link").status, (403, 404))
        self.assertIn(self.alice.put("/webdav/escape/new.txt", b"n").status, (403, 404, 409))
        self.assertIn(self.alice.put("/webdav/secret-link", b"overwritten").status, (201, 204, 403))
        found, _ = multistatus(self.alice.propfind("/webdav/", depth="infinity"))
        self.assertFalse([h for h in found if "secret" in h and h != "/webdav/secret-link"])
        self.assertEqual(os.listdir(outside), ["secret.txt"])
        with open(os.path.join(outside, "secret.txt"), "rb") as f:
            self.assertEqual(f.read(), b"secret")
        self.assertEqual(self.alice.delete("/webdav/escape").status, 204)
        self.assertTrue(os.path.isfile(os.path.join(outside, "secret.txt")))

    def test_top_folder_can_be_neither_removed_nor_moved(self):
        self.assertEqual(self.alice.delete("/webdav/").status, 403)
        self.assertEqual(self.alice.call("MOVE", "/webdav/", headers={"Destination": "/webdav/moved"}).status, 403)
        self.assertTrue(self.stored().isdir())
        self.assertEqual(self.alice.propfind("/webdav/", depth="0").status, 207)

    def test_account_without_folder_sees_the_top_as_missing(self):
        self.server.register_and_login("erin")
        erin = DavClient(self.server, "erin", "secret123")
        self.assertEqual(erin.propfind("/webdav/", depth="0").status, 404)

    # -- locks ------------------------------------------------------------

    def test_locks_are_per_user(self):
        self.alice.put("/webdav/report.txt", b"alice's")
        self.bob.put("/webdav/report.txt", b"bob's")
        resp = self.alice.lock("/webdav/report.txt", timeout="Infinite")
        self.assertEqual(resp.status, 200, resp.body)
        token = resp.header("Lock-Token")
        self.assertRegex(token, r"^<urn:uuid:[0-9a-f-]{36}>$")
        self.assertIn(b"Infinite", resp.body)
        # Bob neither is blocked nor sees the lock.
        self.assertEqual(self.bob.put("/webdav/report.txt", b"bob again").status, 204)
        found, _ = multistatus(self.bob.propfind("/webdav/report.txt", depth="0"))
        self.assertIsNone(found["/webdav/report.txt"][DAV + "lockdiscovery"].find(DAV + "activelock"))
        bob_lock = self.bob.lock("/webdav/report.txt")
        self.assertEqual(bob_lock.status, 200)
        # Alice reads without the token, writes only with it.
        self.assertEqual(self.alice.get("/webdav/report.txt").body, b"alice's")
        self.assertEqual(self.alice.propfind("/webdav/report.txt", depth="0").status, 207)
        self.assertEqual(self.alice.put("/webdav/report.txt", b"x").status, 423)
        self.assertEqual(self.alice.delete("/webdav/report.txt").status, 423)
        self.assertEqual(self.alice.put("/webdav/report.txt", b"with token", headers={"If": "(%s)" % token}).status,
                         204)
        # Another user's token does not open Alice's lock.
        other = bob_lock.header("Lock-Token")
        self.assertEqual(self.alice.put("/webdav/report.txt", b"y", headers={"If": "(%s)" % other}).status, 412)
        self.assertEqual(self.alice.call("UNLOCK", "/webdav/report.txt", headers={"Lock-Token": other}).status, 409)
        self.assertEqual(self.alice.call("UNLOCK", "/webdav/report.txt", headers={"Lock-Token": token}).status, 204)
        self.assertEqual(self.alice.put("/webdav/report.txt", b"free").status, 204)

    def test_lock_refresh_and_collection_lock(self):
        self.alice.mkcol("/webdav/lockdir")
        resp = self.alice.lock("/webdav/lockdir", timeout="Second-100")
        token = resp.header("Lock-Token")
        self.assertEqual(resp.status, 200)
        # A new member needs the collection's token.
        self.assertEqual(self.alice.put("/webdav/lockdir/new.txt", b"n").status, 423)
        self.assertEqual(self.alice.put("/webdav/lockdir/new.txt", b"n", headers={"If": "(%s)" % token}).status, 201)
        # Refresh: empty body, the token in the If header.
        refresh = self.alice.call("LOCK", "/webdav/lockdir/new.txt",
                                  headers={"If": "(%s)" % token, "Timeout": "Second-500"})
        self.assertEqual(refresh.status, 200, refresh.body)
        self.assertTrue(re.search(rb"Second-(49\d|500)", refresh.body), refresh.body)
        self.assertEqual(self.alice.call("LOCK", "/webdav/lockdir").status, 400)
        self.assertEqual(self.alice.lock("/webdav/lockdir/new.txt").status, 423)
        self.assertEqual(self.alice.call("UNLOCK", "/webdav/lockdir", headers={"Lock-Token": token}).status, 204)

    def test_lock_of_unmapped_url_creates_empty_file(self):
        resp = self.alice.lock("/webdav/unmapped.txt", depth="0")
        self.assertEqual(resp.status, 201, resp.body)
        self.assertEqual(self.stored().read("unmapped.txt"), b"")
        self.assertEqual(self.alice.lock("/webdav/missing-dir/x.txt").status, 409)


if __name__ == "__main__":
    unittest.main()
