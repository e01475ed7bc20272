"""Accounts, sessions, request authentication and administration through
the HTTP API of the real binary."""

import json
import threading
import time
import unittest

from auth_util import (SECRET, Database, access_claims, b64url, bearer, call, claims, forge,
                       fresh_source, set_cookies, sha256_hex)
from harness import ServerTestCase

USER_KEYS = ["id", "username", "email", "role", "disabled", "created_at", "updated_at"]
TIME_RE = r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$"
VALIDATION = "Key: '%s' Error:Field validation for '%s' failed on the '%s' tag"


def invalid(field, tag):
    return VALIDATION % (field, field, tag)


class AuthTestCase(ServerTestCase):
    server_env = {"ORVENTA_JWT_SECRET": SECRET}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        resp = call(cls.server, "POST", "/api/auth/register",
                    json={"username": "root", "email": "root@example.com", "password": "rootpass"})
        assert resp.status == 201, resp
        cls.admin = resp.json()
        cls.db = Database(cls.server)

    def call(self, method, path, **kwargs):
        return call(self.server, method, path, **kwargs)

    def register(self, username, password="secret123", email=None):
        return self.call("POST", "/api/auth/register",
                         json={"username": username, "email": email or username + "@example.com",
                               "password": password})

    def new_user(self, username, password="secret123"):
        resp = self.register(username, password)
        self.assertJSON(resp, 201)
        return resp.json()

    def login(self, username, password="secret123"):
        return self.call("POST", "/api/auth/login", json={"username": username, "password": password})

    def me(self, token=None, headers=None):
        return self.call("GET", "/api/auth/me", headers=headers if headers is not None else bearer(token))

    def admin_token(self):
        resp = self.login("root", "rootpass")
        self.assertJSON(resp, 200)
        return resp.json()["access_token"]

    def version(self, user_id):
        return self.db.one("SELECT token_version FROM users WHERE id = ?", (user_id,))


class RegisterAndLoginTest(AuthTestCase):
    def test_first_account_is_admin_and_answer_shape(self):
        body = self.admin
        self.assertEqual(sorted(body), ["access_token", "refresh_token", "user"])
        self.assertEqual(list(body["user"]), USER_KEYS)
        self.assertEqual(body["user"]["role"], "admin")
        self.assertEqual(body["user"]["disabled"], False)
        self.assertRegex(body["user"]["created_at"], TIME_RE)
        self.assertEqual(body["user"]["created_at"], body["user"]["updated_at"])
        self.assertRegex(body["refresh_token"], r"^[0-9a-f]{64}$")
        self.assertEqual(self.db.one("SELECT COUNT(*) FROM refresh_tokens WHERE token_hash = ?",
                                     (sha256_hex(body["refresh_token"]),)), 1)
        hash_ = self.db.one("SELECT password_hash FROM users WHERE username = 'root'")
        self.assertRegex(hash_, r"^\$2a\$10\$.{53}$")

    def test_register_answer_cookies_and_token(self):
        resp = self.register("carol")
        self.assertJSON(resp, 201)
        body = resp.json()
        self.assertEqual(body["user"]["role"], "user")
        self.assertEqual(body["user"]["username"], "carol")
        self.assertEqual(set_cookies(resp), [
            "access_token=%s; Path=/; Max-Age=900; HttpOnly; SameSite=Lax" % body["access_token"],
            "refresh_token=%s; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax" % body["refresh_token"],
        ])
        header, payload, _ = body["access_token"].split(".")
        self.assertEqual(header, b64url('{"alg":"HS256","typ":"JWT"}'))
        c = claims(body["access_token"])
        self.assertEqual(list(c), ["uid", "uname", "role", "ver", "iss", "sub", "exp", "iat"])
        self.assertEqual((c["uid"], c["uname"], c["role"], c["ver"], c["iss"], c["sub"]),
                         (body["user"]["id"], "carol", "user", 1, "orventa", str(body["user"]["id"])))
        self.assertEqual(c["exp"] - c["iat"], 900)
        self.assertLessEqual(abs(c["iat"] - time.time()), 120)

    def test_register_validation(self):
        cases = [
            ({"username": "ab", "email": "ab@example.com", "password": "secret123"}, invalid("Username", "min")),
            ({"username": "ab", "email": "nope", "password": "secret123"},
             invalid("Username", "min") + "\n" + invalid("Email", "email")),
            ({"username": "x" * 33, "email": "x@example.com", "password": "secret123"},
             invalid("Username", "max")),
            ({"email": "x@example.com", "password": "secret123"}, invalid("Username", "required")),
            ({"username": "newbie", "email": "", "password": ""},
             invalid("Email", "required") + "\n" + invalid("Password", "required")),
            ({"username": "newbie", "email": "n@example.com", "password": "12345"}, invalid("Password", "min")),
            ({"username": "newbie", "email": "n@example.com", "password": "x" * 73}, invalid("Password", "max")),
        ]
        for payload, message in cases:
            with self.subTest(payload=payload):
                self.assertJSON(self.call("POST", "/api/auth/register", json=payload), 400, {"error": message})
        self.assertJSON(self.call("POST", "/api/auth/register", body=b""), 400, {"error": "EOF"})
        for body in (b"{", b"[1]", b'{"username": 5}', b"nonsense"):
            with self.subTest(body=body):
                resp = self.call("POST", "/api/auth/register", body=body)
                self.assertJSON(resp, 400)
                self.assertTrue(resp.json()["error"])
        self.assertIsNone(self.db.one("SELECT id FROM users WHERE username = 'newbie'"))

    def test_lengths_count_characters_and_hashing_counts_bytes(self):
        # 3 characters, 9 bytes: long enough.
        self.assertJSON(self.register("äöü", email="umlaut@example.com"), 201)
        # 72 characters but 144 bytes: valid, yet bcrypt cannot take it.
        self.assertJSON(self.register("longpw", password="ä" * 72), 500, {"error": "failed to hash password"})
        self.assertIsNone(self.db.one("SELECT id FROM users WHERE username = 'longpw'"))

    def test_taken_names_and_letter_case(self):
        self.new_user("dave")
        self.assertJSON(self.register("dave", email="other@example.com"), 409,
                        {"error": "username or email already exists"})
        self.assertJSON(self.register("dave2", email="dave@example.com"), 409,
                        {"error": "username or email already exists"})
        self.assertJSON(self.register("Dave", email="Dave@example.com"), 201)

    def test_login(self):
        self.new_user("erin", "erinpass")
        resp = self.login("erin", "erinpass")
        self.assertJSON(resp, 200)
        body = resp.json()
        self.assertEqual(body["user"]["username"], "erin")
        self.assertEqual(len(set_cookies(resp)), 2)
        self.assertJSON(self.me(body["access_token"]), 200, {"user": body["user"]})

        refused = [("erin", "wrongpass"), ("Erin", "erinpass"), ("erin@example.com", "erinpass"),
                   ("nobody", "erinpass")]
        for username, password in refused:
            with self.subTest(username=username):
                self.assertJSON(self.login(username, password), 401, {"error": "invalid credentials"})
        self.assertJSON(self.call("POST", "/api/auth/login", json={"username": "erin"}), 400,
                        {"error": invalid("Password", "required")})
        self.assertJSON(self.call("POST", "/api/auth/login", body=b""), 400, {"error": "EOF"})

    def test_member_names_match_without_letter_case(self):
        self.new_user("frank", "frankpass")
        self.assertJSON(self.call("POST", "/api/auth/login",
                                  json={"USERNAME": "frank", "Password": "frankpass", "extra": 1}), 200)

    def test_registration_status_open(self):
        self.assertJSON(self.call("GET", "/api/auth/registration"), 200, {"allowed": True})


class RequestAuthenticationTest(AuthTestCase):
    def test_token_sources(self):
        body = self.new_user("gina")
        token = body["access_token"]
        self.assertJSON(self.me(token), 200)
        self.assertJSON(self.me(headers={"Cookie": "access_token=" + token}), 200)
        # Only "Bearer " exactly; anything else falls back to the cookie.
        self.assertJSON(self.me(headers={"Authorization": "bearer " + token}), 401,
                        {"error": "authentication required"})
        self.assertJSON(self.me(headers={"Authorization": "bearer x", "Cookie": "access_token=" + token}), 200)
        self.assertJSON(self.me(headers={"Authorization": "Basic eDp5", "Cookie": "access_token=" + token}), 200)
        # A Bearer token, even a bad one, wins over a good cookie.
        self.assertJSON(self.me(headers={"Authorization": "Bearer x", "Cookie": "access_token=" + token}), 401,
                        {"error": "invalid or expired token"})
        self.assertJSON(self.me(headers={}), 401, {"error": "authentication required"})
        self.assertJSON(self.me(headers={"Cookie": "access_token="}), 401, {"error": "authentication required"})

    def test_forged_and_foreign_tokens(self):
        body = self.new_user("hank")
        uid = body["user"]["id"]
        good = access_claims(uid, 1)
        now = int(time.time())
        cases = [
            ("garbage", "not-a-token"),
            ("other secret", forge(good, secret="another-secret")),
            ("alg none unsigned", b64url('{"alg":"none","typ":"JWT"}') + "." + b64url(json.dumps(good)) + "."),
            ("alg none signed", forge(good, alg="none")),
            ("RS256 header", forge(good, alg="RS256")),
            ("ES256 header", forge(good, alg="ES256")),
            ("expired", forge(access_claims(uid, 1, exp=now - 1, iat=now - 901))),
            ("not yet valid", forge(access_claims(uid, 1, nbf=now + 3600))),
            ("audience", forge(access_claims(uid, 1, aud=["api"]))),
            ("stream ticket", forge({"uid": uid, "path": "a.mp3", "ver": 1, "iss": "orventa", "sub": str(uid),
                                     "aud": ["media-stream"], "exp": now + 600, "iat": now})),
            ("tampered", body["access_token"][:-3] + ("AAA" if not body["access_token"].endswith("AAA") else "BBB")),
            ("uid as text", forge(dict(good, uid=str(uid)))),
        ]
        for name, token in cases:
            with self.subTest(name):
                self.assertJSON(self.me(token), 401, {"error": "invalid or expired token"})

        # Valid HMAC-SHA2 signatures of every size are accepted.
        for alg in ("HS256", "HS384", "HS512"):
            with self.subTest(alg):
                self.assertJSON(self.me(forge(good, alg=alg)), 200)
        # The identity comes from the account row, never from the token.
        resp = self.me(forge(access_claims(uid, 1, uname="root", role="admin")))
        self.assertJSON(resp, 200)
        self.assertEqual(resp.json()["user"]["username"], "hank")
        self.assertJSON(self.call("GET", "/api/admin/users",
                                  headers=bearer(forge(access_claims(uid, 1, role="admin")))), 403,
                        {"error": "administrator access required"})

    def test_unknown_account_or_outdated_version(self):
        body = self.new_user("ivan")
        uid = body["user"]["id"]
        for name, token in [("unknown account", forge(access_claims(999999, 1))),
                            ("newer version", forge(access_claims(uid, 2))),
                            ("older version", forge(access_claims(uid, 0)))]:
            with self.subTest(name):
                self.assertJSON(self.me(token), 401, {"error": "account disabled or session expired"})

    def test_admin_routes_need_admin(self):
        token = self.new_user("judy")["access_token"]
        for method, path in [("GET", "/api/admin/users"), ("PATCH", "/api/admin/users/1")]:
            with self.subTest(path=path):
                self.assertJSON(self.call(method, path, headers=bearer(token), json={"role": "admin"}), 403,
                                {"error": "administrator access required"})
                self.assertJSON(self.call(method, path, json={"role": "admin"}), 401,
                                {"error": "authentication required"})
        self.assertEqual(self.db.one("SELECT role FROM users WHERE id = 1"), "admin")


class SessionTest(AuthTestCase):
    def refresh(self, token=None, cookie=None, body=None):
        headers = {"Cookie": "refresh_token=" + cookie} if cookie is not None else {}
        if body is None and token is not None:
            body = {"refresh_token": token}
        if isinstance(body, dict):
            return self.call("POST", "/api/auth/refresh", json=body, headers=headers)
        return self.call("POST", "/api/auth/refresh", body=body or b"", headers=headers)

    def test_rotation(self):
        first = self.new_user("kate")
        resp = self.refresh(first["refresh_token"])
        self.assertJSON(resp, 200)
        second = resp.json()
        self.assertEqual(sorted(second), ["access_token", "refresh_token", "user"])
        self.assertNotEqual(second["refresh_token"], first["refresh_token"])
        self.assertEqual(second["user"], first["user"])
        self.assertEqual(set_cookies(resp), [
            "access_token=%s; Path=/; Max-Age=900; HttpOnly; SameSite=Lax" % second["access_token"],
            "refresh_token=%s; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax" % second["refresh_token"],
        ])
        self.assertJSON(self.me(second["access_token"]), 200)
        # A consumed token never works again, and its failure leaves the
        # newer token alone.
        self.assertJSON(self.refresh(first["refresh_token"]), 401,
                        {"error": "invalid, expired, or revoked refresh token"})
        self.assertJSON(self.refresh(second["refresh_token"]), 200)

    def test_body_wins_over_cookie_and_cookie_is_the_fallback(self):
        a = self.new_user("liam")
        b = self.login("liam").json()
        resp = self.refresh(token=b["refresh_token"], cookie=a["refresh_token"])
        self.assertJSON(resp, 200)
        # The body's token was used; the cookie's is still good.
        self.assertJSON(self.refresh(b["refresh_token"]), 401)
        resp = self.refresh(cookie=a["refresh_token"], body=b"")
        self.assertJSON(resp, 200)
        # An undecodable body is ignored in favour of the cookie.
        c = resp.json()["refresh_token"]
        self.assertJSON(self.refresh(cookie=c, body=b"{not json"), 200)
        self.assertJSON(self.refresh(cookie=c, body={"refresh_token": ""}), 401,
                        {"error": "invalid, expired, or revoked refresh token"})

    def test_missing_and_unknown_tokens(self):
        self.assertJSON(self.refresh(body=b""), 401, {"error": "refresh token required"})
        self.assertJSON(self.refresh(body={"refresh_token": ""}), 401, {"error": "refresh token required"})
        self.assertJSON(self.refresh(body={"refresh_token": 5}), 401, {"error": "refresh token required"})
        self.assertJSON(self.refresh("0" * 64), 401, {"error": "invalid, expired, or revoked refresh token"})

    def test_expired_refresh_token(self):
        body = self.new_user("mona")
        self.db.exec("UPDATE refresh_tokens SET expires_at = '2001-01-01T00:00:00Z' WHERE token_hash = ?",
                     (sha256_hex(body["refresh_token"]),))
        self.assertJSON(self.refresh(body["refresh_token"]), 401,
                        {"error": "invalid, expired, or revoked refresh token"})

    def test_disabled_account_cannot_refresh_and_token_stays_usable(self):
        body = self.new_user("nina")
        uid = body["user"]["id"]
        self.db.exec("UPDATE users SET disabled = 1 WHERE id = ?", (uid,))
        self.assertJSON(self.refresh(body["refresh_token"]), 401,
                        {"error": "invalid, expired, or revoked refresh token"})
        self.assertEqual(self.db.one("SELECT revoked FROM refresh_tokens WHERE token_hash = ?",
                                     (sha256_hex(body["refresh_token"]),)), 0)
        self.db.exec("UPDATE users SET disabled = 0 WHERE id = ?", (uid,))
        self.assertJSON(self.refresh(body["refresh_token"]), 200)

    def test_simultaneous_refreshes_with_one_token(self):
        for round_ in range(3):
            token = self.login("root", "rootpass").json()["refresh_token"]
            results = []
            barrier = threading.Barrier(4)

            def worker():
                barrier.wait()
                results.append(self.refresh(token))

            threads = [threading.Thread(target=worker) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            with self.subTest(round=round_):
                statuses = sorted(r.status for r in results)
                self.assertEqual(statuses, [200, 401, 401, 401])
                for r in results:
                    if r.status == 401:
                        self.assertEqual(r.json(), {"error": "invalid, expired, or revoked refresh token"})

    def test_logout(self):
        body = self.new_user("omar")
        resp = self.call("POST", "/api/auth/logout", headers={"Cookie": "refresh_token=" + body["refresh_token"]})
        self.assertJSON(resp, 200, {"status": "ok"})
        self.assertEqual(set_cookies(resp), [
            "access_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
            "refresh_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
        ])
        self.assertJSON(self.refresh(body["refresh_token"]), 401)
        # The access token lives on until it expires.
        self.assertJSON(self.me(body["access_token"]), 200)

        # Without a cookie (a token in the body is not read) it still succeeds.
        other = self.login("omar").json()
        resp = self.call("POST", "/api/auth/logout", json={"refresh_token": other["refresh_token"]})
        self.assertJSON(resp, 200, {"status": "ok"})
        self.assertEqual(len(set_cookies(resp)), 2)
        self.assertJSON(self.refresh(other["refresh_token"]), 200)
        self.assertJSON(self.call("POST", "/api/auth/logout", headers={"Cookie": "refresh_token=unknown"}), 200)

    def test_me_answer(self):
        body = self.new_user("pia")
        resp = self.me(body["access_token"])
        self.assertJSON(resp, 200, {"user": body["user"]})
        self.assertNotIn("password_hash", resp.text())
        self.assertNotIn("token_version", resp.text())


class AdministrationTest(AuthTestCase):
    def patch(self, user_id, payload=None, body=None, token=None):
        token = token or self.admin_token()
        path = "/api/admin/users/%s" % user_id
        if payload is not None:
            return self.call("PATCH", path, json=payload, headers=bearer(token))
        return self.call("PATCH", path, body=body or b"", headers=bearer(token))

    def test_list(self):
        self.new_user("quinn")
        resp = self.call("GET", "/api/admin/users", headers=bearer(self.admin_token()))
        self.assertJSON(resp, 200)
        users = resp.json()["users"]
        self.assertEqual([u["id"] for u in users], sorted(u["id"] for u in users))
        self.assertEqual(users[0]["username"], "root")
        for u in users:
            self.assertEqual(list(u), USER_KEYS)

    def test_bad_requests(self):
        uid = self.new_user("ruth")["user"]["id"]
        token = self.admin_token()
        for bad_id in ("0", "-1", "abc", "1.5", "99999999999999999999", "%20" + str(uid)):
            with self.subTest(id=bad_id):
                self.assertJSON(self.patch(bad_id, {"role": "user"}, token=token), 400, {"error": "invalid user id"})
        for body in (b"", b"{}", b'{"role": null}', b'{"disabled": "yes"}', b'{"role": 1}', b"not json",
                     b'{"disabled": null, "other": 1}'):
            with self.subTest(body=body):
                self.assertJSON(self.patch(uid, body=body, token=token), 400,
                                {"error": "role or disabled is required"})
        self.assertJSON(self.patch(uid, {"role": "owner"}, token=token), 400, {"error": "role must be admin or user"})
        self.assertJSON(self.patch(uid, {"role": "Admin"}, token=token), 400, {"error": "role must be admin or user"})
        self.assertJSON(self.patch(999999, {"role": "user"}, token=token), 404, {"error": "user not found"})
        self.assertEqual(self.version(uid), 1, "no refused request changed the account")

    def test_disable_and_enable(self):
        body = self.new_user("sam")
        uid = body["user"]["id"]
        resp = self.patch(uid, {"role": "user", "disabled": True})
        self.assertJSON(resp, 200)
        user = resp.json()["user"]
        self.assertEqual((user["role"], user["disabled"]), ("user", True))
        self.assertEqual(self.version(uid), 3, "two changes, two new session generations")
        self.assertJSON(self.me(body["access_token"]), 401, {"error": "account disabled or session expired"})
        self.assertJSON(self.login("sam"), 401, {"error": "invalid credentials"})
        self.assertJSON(self.call("POST", "/api/auth/refresh", json={"refresh_token": body["refresh_token"]}), 401)

        resp = self.patch("+%d" % uid, {"disabled": False})
        self.assertJSON(resp, 200)
        self.assertFalse(resp.json()["user"]["disabled"])
        self.assertJSON(self.login("sam"), 200)
        # Sessions ended by the change stay ended.
        self.assertJSON(self.call("POST", "/api/auth/refresh", json={"refresh_token": body["refresh_token"]}), 401)

    def test_promotion_ends_sessions_and_grants_admin(self):
        body = self.new_user("tina")
        uid = body["user"]["id"]
        resp = self.patch(uid, {"role": "admin"})
        self.assertJSON(resp, 200)
        self.assertEqual(resp.json()["user"]["role"], "admin")
        self.assertJSON(self.me(body["access_token"]), 401, {"error": "account disabled or session expired"})
        token = self.login("tina").json()["access_token"]
        self.assertJSON(self.call("GET", "/api/admin/users", headers=bearer(token)), 200)
        # Back to a plain user; the old admin token stops working at once.
        self.assertJSON(self.patch(uid, {"role": "user"}), 200)
        self.assertJSON(self.call("GET", "/api/admin/users", headers=bearer(token)), 401)


class LastAdministratorTest(AuthTestCase):
    def patch(self, user_id, payload, token):
        return self.call("PATCH", "/api/admin/users/%d" % user_id, json=payload, headers=bearer(token))

    def test_last_enabled_admin_is_kept(self):
        root_id = self.admin["user"]["id"]
        token = self.admin_token()
        for payload in ({"role": "user"}, {"disabled": True}):
            with self.subTest(payload=payload):
                self.assertJSON(self.patch(root_id, payload, token), 409,
                                {"error": "cannot remove the last active administrator"})
        self.assertEqual(self.version(root_id), 1)
        self.assertJSON(self.me(token), 200)

        # The first change of a two-change request stays made when the
        # second is refused: the role write ends the sessions.
        self.assertJSON(self.patch(root_id, {"role": "admin", "disabled": True}, token), 409,
                        {"error": "cannot remove the last active administrator"})
        self.assertEqual(self.version(root_id), 2)
        self.assertJSON(self.me(token), 401, {"error": "account disabled or session expired"})
        self.assertEqual(self.db.one("SELECT disabled FROM users WHERE id = ?", (root_id,)), 0)

        # With a second administrator, an admin may demote itself.
        token = self.admin_token()
        other = self.new_user("uma")["user"]["id"]
        self.assertJSON(self.patch(other, {"role": "admin"}, token), 200)
        resp = self.patch(root_id, {"role": "user"}, token)
        self.assertJSON(resp, 200)
        self.assertEqual(resp.json()["user"]["role"], "user")
        self.assertJSON(self.call("GET", "/api/admin/users", headers=bearer(token)), 401)
        uma = self.login("uma").json()["access_token"]
        self.assertJSON(self.patch(other, {"disabled": True}, uma), 409)
        self.assertJSON(self.patch(root_id, {"role": "admin"}, uma), 200)


if __name__ == "__main__":
    unittest.main()
