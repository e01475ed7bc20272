"""Guards against hostile requests, against the real binary: body caps per
route, many-range requests, cross-site requests carried by the session
cookie, and password guessing over WebDAV and the login route."""

import json as jsonlib
import select
import socket
import time
import unittest

from auth_util import bearer, call, fresh_source
from files_util import FileClient, multipart
from harness import ServerTestCase, auth_headers
from webdav_util import basic, make_user

TOO_LARGE = {"error": "http: request body too large"}
CROSS_SITE = {"error": "cross-site request refused"}
TOO_MANY = {"error": "too many requests, try again later"}


def read_answer(sock):
    """Status, headers (lower-case names) and body of one answer on sock;
    the body is read by its Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before an answer: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body[:length]


class BodyLimitTest(ServerTestCase):
    """Each route takes the body it needs: 64 KiB for the account and other
    small JSON routes, 32 MiB for notes, uploads streamed as before."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = cls.server.register_and_login("bodies")

    def head_only(self, method, path, length, headers=None):
        """Sends a request head announcing length body bytes, sends none of
        them, and returns the answer."""
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % self.server.port,
                 "Content-Type: application/json", "Content-Length: %d" % length]
        lines += ["%s: %s" % kv for kv in (headers or {}).items()]
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
            return read_answer(s)

    def chunked_flood(self, method, path, headers=None, limit=64 << 20, piece_size=16000):
        """Streams a chunked body of up to limit bytes, at a steady pace and
        never blocking, and stops once the server answers; returns (status,
        body, bytes sent)."""
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % self.server.port,
                 "Content-Type: application/json", "Transfer-Encoding: chunked"]
        lines += ["%s: %s" % kv for kv in (headers or {}).items()]
        piece = b'{"x":"' + b"a" * (piece_size - 6)
        frame = b"%x\r\n%s\r\n" % (len(piece), piece)
        sent = 0
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("ascii"))
            s.setblocking(False)
            pending = b""
            try:
                while sent < limit:
                    readable, writable, _ = select.select([s], [s], [], 5)
                    if readable:
                        break
                    if not writable:
                        continue
                    if not pending:
                        pending = frame
                        sent += len(piece)
                    pending = pending[s.send(pending):]
                    time.sleep(0.001)
            except (BrokenPipeError, ConnectionResetError, BlockingIOError):
                pass
            s.setblocking(True)
            status, _, body = read_answer(s)
            return status, jsonlib.loads(body), sent

    def test_announced_bodies_over_the_cap_are_refused_unread(self):
        h = auth_headers(self.token)
        cases = [
            ("POST", "/api/auth/refresh", (64 << 10) + 1, {}),
            ("POST", "/api/auth/login", 100 << 20, {}),
            ("POST", "/api/auth/register", 1 << 20, {}),
            ("PATCH", "/api/admin/users/1", 1 << 20, h),
            ("POST", "/api/files/mkdir", 1 << 20, h),
            ("POST", "/api/files/upload/init", 1 << 20, h),
            ("POST", "/api/files/backup/prepare", 1 << 20, h),
            ("POST", "/api/notes", (32 << 20) + 1, h),
            ("PUT", "/api/notes/1", 1 << 30, h),
            # Refused before the login check: nothing is read either way.
            ("POST", "/api/notes", 1 << 30, {}),
        ]
        for method, path, length, headers in cases:
            with self.subTest(path=path, length=length):
                status, hdrs, body = self.head_only(method, path, length, headers)
                self.assertEqual(status, 413)
                self.assertEqual(hdrs["content-type"], "application/json; charset=utf-8")
                self.assertEqual(jsonlib.loads(body), TOO_LARGE)

    def test_chunked_bodies_are_cut_off_at_the_cap(self):
        cases = [
            ("POST", "/api/auth/refresh", {}, 64 << 10),
            ("POST", "/api/auth/login", {}, 64 << 10),
            ("POST", "/api/files/mkdir", auth_headers(self.token), 64 << 10),
        ]
        for method, path, headers, cap in cases:
            with self.subTest(path=path):
                status, body, sent = self.chunked_flood(method, path, headers)
                self.assertEqual((status, body), (413, TOO_LARGE))
                # The answer comes once the cap is passed, long before the
                # end of the body (allowing for what the socket buffers hold).
                self.assertLess(sent, cap + (16 << 20))
        status, body, sent = self.chunked_flood("POST", "/api/notes", auth_headers(self.token), limit=64 << 20,
                                                piece_size=256000)
        self.assertEqual((status, body), (413, TOO_LARGE))
        self.assertGreater(sent, 32 << 20)

    def test_bodies_within_the_cap_are_served(self):
        padding = "p" * (60 << 10)
        resp = self.post("/api/auth/login", json={"username": "bodies", "password": "secret123", "pad": padding})
        self.assertEqual(resp.status, 200, resp.body[:200])
        # A note well past the small cap, announced and chunked.
        text = "word " * (1 << 20)
        resp = self.post("/api/notes", json={"title": "big", "body": text}, headers=bearer(self.token))
        self.assertEqual(resp.status, 201, resp.body[:200])
        conn = self.server.connection()
        try:
            payload = jsonlib.dumps({"title": "big chunked", "body": text}).encode()
            conn.putrequest("POST", "/api/notes")
            for k, v in {"Authorization": "Bearer " + self.token, "Content-Type": "application/json",
                         "Transfer-Encoding": "chunked"}.items():
                conn.putheader(k, v)
            conn.endheaders()
            for i in range(0, len(payload), 1 << 20):
                piece = payload[i:i + (1 << 20)]
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
            conn.send(b"0\r\n\r\n")
            resp = conn.getresponse()
            answer = resp.read()
            self.assertEqual(resp.status, 201, answer[:200])
            note_id = jsonlib.loads(answer)["note"]["id"]
        finally:
            conn.close()
        got = self.get("/api/notes/%d" % note_id, headers=bearer(self.token)).json()["note"]
        self.assertEqual(len(got["body"]), len(text))

    def test_uploads_are_streamed_as_before(self):
        files = FileClient(self.server, self.token)
        data = bytes(range(256)) * (8 << 10)  # 2 MiB
        resp = files.upload("big.bin", data, path="caps")
        self.assertEqual(resp.status, 201, resp.body[:200])
        self.assertEqual(files.download("caps/big.bin").body, data)
        _, _, dav = make_user(self.server, "bodiesdav")
        self.assertEqual(dav.chunked_put("/webdav/big.bin", [data[:1 << 20], data[1 << 20:]]).status, 201)
        self.assertEqual(dav.get("/webdav/big.bin").body, data)


class MultiRangeTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.files = FileClient(cls.server, cls.server.register_and_login("ranges"))
        cls.data = bytes(i % 251 for i in range(1000))
        assert cls.files.upload("k.bin", cls.data, path="r").status == 201

    def test_many_ranges_get_the_whole_file(self):
        cases = [
            ("1000 times the first byte", "bytes=" + ",".join(["0-0"] * 1000), 200),
            ("17 ranges", "bytes=" + ",".join("%d-%d" % (i * 10, i * 10) for i in range(17)), 200),
            ("more bytes than the file", "bytes=0-599,400-999", 200),
            ("16 ranges", "bytes=" + ",".join("%d-%d" % (i * 10, i * 10) for i in range(16)), 206),
            ("three ranges", "bytes=0-9,500-509,-5", 206),
        ]
        for name, ranges, status in cases:
            with self.subTest(name):
                resp = self.files.download("r/k.bin", headers={"Range": ranges})
                self.assertEqual(resp.status, status)
                if status == 200:
                    self.assertEqual(resp.body, self.data)
                    self.assertEqual(resp.header("Content-Length"), "1000")
                else:
                    self.assertTrue(resp.header("Content-Type").startswith("multipart/byteranges; boundary="))
                    self.assertLess(len(resp.body), 4000)


class CrossSiteTest(ServerTestCase):
    """State-changing requests carried by the session cookie alone must come
    from the server's own pages."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.register("xsite", "xsite@example.com", "secret123")
        login = cls.server.login_response("xsite", "secret123")
        cls.token = login.json()["access_token"]
        cls.cookie = "access_token=" + cls.token
        cls.own = "http://127.0.0.1:%d" % cls.server.port

    def refresh_cookie(self):
        return "refresh_token=" + self.server.login_response("xsite", "secret123").json()["refresh_token"]

    def mkdir(self, name, headers):
        return self.post("/api/files/mkdir", json={"path": name}, headers=headers)

    def listed(self):
        entries = self.get("/api/files/list", headers=bearer(self.token)).json()["entries"]
        return {e["name"] for e in entries}

    def test_cookie_requests_from_other_origins_are_refused(self):
        other_port = self.server.port + 1 if self.server.port < 65535 else self.server.port - 1
        cases = [
            ("another site", {"Origin": "https://evil.example"}),
            ("another port of the same host", {"Origin": "http://127.0.0.1:%d" % other_port}),
            ("an opaque origin", {"Origin": "null"}),
            ("fetch metadata: cross-site", {"Sec-Fetch-Site": "cross-site"}),
            ("fetch metadata: same-site", {"Sec-Fetch-Site": "same-site"}),
            ("own origin, but fetch metadata says same-site", {"Origin": self.own, "Sec-Fetch-Site": "same-site"}),
        ]
        for i, (name, extra) in enumerate(cases):
            with self.subTest(name):
                folder = "refused%d" % i
                headers = {"Cookie": self.cookie}
                headers.update(extra)
                self.assertJSON(self.mkdir(folder, headers), 403, CROSS_SITE)
                self.assertNotIn(folder, self.listed())
        # Other unsafe methods and routes alike; nothing changes.
        self.assertEqual(self.mkdir("kept", bearer(self.token)).status, 201)
        note = self.post("/api/notes", json={"title": "t", "body": "b"}, headers=bearer(self.token)).json()["note"]
        evil = {"Cookie": self.cookie, "Origin": "https://evil.example"}
        self.assertJSON(self.request("DELETE", "/api/files/delete?path=kept", headers=evil), 403, CROSS_SITE)
        self.assertJSON(self.request("PUT", "/api/notes/%d" % note["id"], json={"title": "changed"}, headers=evil),
                        403, CROSS_SITE)
        self.assertJSON(self.request("DELETE", "/api/notes/%d" % note["id"], headers=evil), 403, CROSS_SITE)
        self.assertJSON(self.request("PATCH", "/api/admin/users/1", json={"role": "user"}, headers=evil),
                        403, CROSS_SITE)
        self.assertIn("kept", self.listed())
        got = self.get("/api/notes/%d" % note["id"], headers=bearer(self.token)).json()["note"]
        self.assertEqual(got["title"], "t")
        # A refresh carried by the cookie is refused too, and the token
        # stays usable.
        refresh = self.refresh_cookie()
        self.assertJSON(self.post("/api/auth/refresh", body=b"{}", headers={"Cookie": refresh,
                                                                             "Sec-Fetch-Site": "cross-site"}),
                        403, CROSS_SITE)
        self.assertEqual(self.post("/api/auth/refresh", body=b"{}", headers={"Cookie": refresh}).status, 200)

    def test_logout_by_cookie_from_another_origin_keeps_the_session(self):
        refresh = self.refresh_cookie()
        for name, extra in (("another site", {"Origin": "https://evil.example"}),
                            ("fetch metadata: cross-site", {"Sec-Fetch-Site": "cross-site"}),
                            ("fetch metadata: same-site", {"Sec-Fetch-Site": "same-site"})):
            with self.subTest(name):
                headers = {"Cookie": refresh}
                headers.update(extra)
                resp = self.post("/api/auth/logout", body=b"", headers=headers)
                self.assertJSON(resp, 403, CROSS_SITE)
                # The cookies are not cleared either.
                self.assertIsNone(resp.header("Set-Cookie"))
        # The refresh token was not revoked: it still rotates.
        self.assertEqual(self.post("/api/auth/refresh", body=b"{}", headers={"Cookie": refresh}).status, 200)
        # From the own pages, and without any cookie, logout works as before.
        own = self.refresh_cookie()
        self.assertJSON(self.post("/api/auth/logout", body=b"", headers={"Cookie": own, "Origin": self.own}),
                        200, {"status": "ok"})
        self.assertEqual(self.post("/api/auth/refresh", body=b"{}", headers={"Cookie": own}).status, 401)
        self.assertJSON(self.post("/api/auth/logout", body=b"", headers={"Origin": "https://evil.example"}),
                        200, {"status": "ok"})

    def test_same_origin_bearer_and_plain_clients_pass(self):
        cases = [
            ("no browser headers", {"Cookie": self.cookie}),
            ("own origin", {"Cookie": self.cookie, "Origin": self.own}),
            ("fetch metadata: same-origin", {"Cookie": self.cookie, "Sec-Fetch-Site": "same-origin"}),
            ("fetch metadata: none", {"Cookie": self.cookie, "Sec-Fetch-Site": "none"}),
            ("bearer token from another site", {"Authorization": "Bearer " + self.token,
                                                "Origin": "https://evil.example", "Sec-Fetch-Site": "cross-site"}),
            ("bearer token and cookie", {"Authorization": "Bearer " + self.token, "Cookie": self.cookie,
                                         "Origin": "https://evil.example"}),
        ]
        for i, (name, headers) in enumerate(cases):
            with self.subTest(name):
                self.assertEqual(self.mkdir("passed%d" % i, headers).status, 201)
                self.assertIn("passed%d" % i, self.listed())
        # Safe methods are never refused.
        evil = {"Cookie": self.cookie, "Origin": "https://evil.example", "Sec-Fetch-Site": "cross-site"}
        self.assertEqual(self.get("/api/files/list", headers=evil).status, 200)
        self.assertEqual(self.get("/api/auth/me", headers=evil).status, 200)
        # A refresh token in the body is not a cookie: a page elsewhere
        # cannot know it.
        token = self.server.login_response("xsite", "secret123").json()["refresh_token"]
        resp = self.post("/api/auth/refresh", json={"refresh_token": token}, headers={"Origin": "https://evil.example"})
        self.assertEqual(resp.status, 200)
        # Without a valid session the answer stays the login failure.
        self.assertJSON(self.mkdir("x", {"Cookie": "access_token=bad", "Origin": "https://evil.example"}), 401)


class PasswordGuessingTest(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        make_user(cls.server, "guessed", password="right-one")

    def dav(self, password, source, username="guessed", path="/webdav/"):
        return call(self.server, "PROPFIND", path, headers={"Authorization": basic(username, password), "Depth": "0"},
                    source=source)

    def test_basic_failures_are_limited_per_address(self):
        source = fresh_source()
        answers = [self.dav("wrong%d" % i, source).status for i in range(10)]
        self.assertEqual(answers, [401] * 10)
        # From now on every Basic attempt from that address is refused, the
        # right password too, and unknown users alike.
        for password, user in (("wrong", "guessed"), ("right-one", "guessed"), ("x", "nobody")):
            resp = self.dav(password, source, username=user)
            self.assertJSON(resp, 429, TOO_MANY)
        # A request without credentials still learns the realm.
        resp = call(self.server, "PROPFIND", "/webdav/", headers={"Depth": "0"}, source=source)
        self.assertEqual(resp.status, 401)
        self.assertEqual(resp.header("WWW-Authenticate"), 'Basic realm="Orventa WebDAV"')
        # Other addresses are not affected.
        self.assertEqual(self.dav("right-one", fresh_source()).status, 207)

    def test_successes_do_not_count(self):
        source = fresh_source()
        for i in range(9):
            self.assertEqual(self.dav("wrong%d" % i, source).status, 401)
        for _ in range(15):
            self.assertEqual(self.dav("right-one", source).status, 207)
        self.assertEqual(self.dav("wrong", source).status, 401)  # the tenth failure
        self.assertEqual(self.dav("right-one", source).status, 429)

    def test_unknown_users_cost_a_password_check(self):
        # Behaviour, not speed: without a comparison for unknown users the
        # two differ by a factor of fifty or more.
        def timed(fn):
            start = time.monotonic()
            fn()
            return time.monotonic() - start

        def login(name):
            resp = call(self.server, "POST", "/api/auth/login", json={"username": name, "password": "wrong"})
            self.assertJSON(resp, 401, {"error": "invalid credentials"})

        def dav(name):
            self.assertEqual(self.dav("wrong", fresh_source(), username=name).status, 401)

        # The fastest of interleaved tries: load on the machine only adds
        # time, so minimums compare the work done, not the noise.
        for check in (login, dav):
            with self.subTest(check.__name__):
                known, unknown = [], []
                for _ in range(7):
                    known.append(timed(lambda: check("guessed")))
                    unknown.append(timed(lambda: check("nobody-here")))
                self.assertGreater(min(unknown), min(known) / 5,
                                   "unknown %.4f s, known %.4f s" % (min(unknown), min(known)))


if __name__ == "__main__":
    unittest.main()
