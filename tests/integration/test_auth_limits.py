"""Rate limits of the login-type routes, closed registration and the
production cookie attributes, against the real binary."""

import unittest

from auth_util import SECRET, bearer, call, fresh_source, set_cookies
from harness import ServerTestCase

TOO_MANY = {"error": "too many requests, try again later"}


class RateLimitTest(ServerTestCase):
    server_env = {"ORVENTA_JWT_SECRET": SECRET}

    def hit(self, path, n, source, payload):
        return [call(self.server, "POST", path, json=payload, source=source) for _ in range(n)]

    def test_login_limit_is_per_address_and_per_route(self):
        source = fresh_source()
        answers = self.hit("/api/auth/login", 10, source, {"username": "nobody", "password": "whatever"})
        self.assertEqual([r.status for r in answers], [401] * 10)
        for _ in range(2):
            self.assertJSON(call(self.server, "POST", "/api/auth/login",
                                 json={"username": "nobody", "password": "whatever"}, source=source), 429, TOO_MANY)
        # Refused before the handler: not even a malformed body is looked at.
        self.assertJSON(call(self.server, "POST", "/api/auth/login", body=b"", source=source), 429, TOO_MANY)
        # Another address has its own count; another route of the same
        # address too.
        self.assertJSON(call(self.server, "POST", "/api/auth/login",
                             json={"username": "nobody", "password": "whatever"}, source=fresh_source()), 401)
        self.assertJSON(call(self.server, "POST", "/api/auth/register", body=b"", source=source), 400)
        self.assertJSON(call(self.server, "POST", "/api/auth/refresh", body=b"", source=source), 401)

    def test_five_per_minute_routes(self):
        routes = [
            ("/api/auth/register", {"username": "ab"}, 400),
            ("/api/auth/forgot-password", {"email": "nobody@example.com"}, 200),
            ("/api/auth/reset-password", {"token": "x", "password": "secret123"}, 400),
        ]
        source = fresh_source()
        for path, payload, status in routes:
            with self.subTest(path=path):
                answers = self.hit(path, 5, source, payload)
                self.assertEqual([r.status for r in answers], [status] * 5)
                self.assertJSON(call(self.server, "POST", path, json=payload, source=source), 429, TOO_MANY)

    def test_unlimited_routes(self):
        source = fresh_source()
        for _ in range(12):
            self.assertEqual(call(self.server, "POST", "/api/auth/logout", source=source).status, 200)
            self.assertEqual(call(self.server, "GET", "/api/auth/registration", source=source).status, 200)


class ClosedRegistrationTest(ServerTestCase):
    server_env = {"ORVENTA_JWT_SECRET": SECRET, "ORVENTA_REGISTRATION_MODE": "closed"}

    def register(self, name):
        return call(self.server, "POST", "/api/auth/register",
                    json={"username": name, "email": name + "@example.com", "password": "secret123"})

    def test_only_the_first_account(self):
        self.assertJSON(call(self.server, "GET", "/api/auth/registration"), 200, {"allowed": True})
        resp = self.register("owner")
        self.assertJSON(resp, 201)
        self.assertEqual(resp.json()["user"]["role"], "admin")
        self.assertJSON(call(self.server, "GET", "/api/auth/registration"), 200, {"allowed": False})
        self.assertJSON(self.register("guest"), 403, {"error": "registration is closed"})
        # Validation still comes first.
        self.assertJSON(call(self.server, "POST", "/api/auth/register", body=b""), 400, {"error": "EOF"})
        token = resp.json()["access_token"]
        users = call(self.server, "GET", "/api/admin/users", headers=bearer(token)).json()["users"]
        self.assertEqual([u["username"] for u in users], ["owner"])


class OpenRegistrationInCapitalsTest(ServerTestCase):
    server_env = {"ORVENTA_REGISTRATION_MODE": "OPEN"}

    def test_open(self):
        for name in ("first", "second"):
            resp = call(self.server, "POST", "/api/auth/register",
                        json={"username": name, "email": name + "@example.com", "password": "secret123"})
            self.assertJSON(resp, 201)
        self.assertJSON(call(self.server, "GET", "/api/auth/registration"), 200, {"allowed": True})


class ProductionCookiesTest(ServerTestCase):
    server_env = {"ORVENTA_ENV": "production", "ORVENTA_JWT_SECRET": "prod-secret"}

    def test_session_cookies_are_secure_and_clearing_ones_are_not(self):
        resp = call(self.server, "POST", "/api/auth/register",
                    json={"username": "prod", "email": "prod@example.com", "password": "secret123"})
        self.assertJSON(resp, 201)
        body = resp.json()
        self.assertEqual(set_cookies(resp), [
            "access_token=%s; Path=/; Max-Age=900; HttpOnly; Secure; SameSite=Lax" % body["access_token"],
            "refresh_token=%s; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax" % body["refresh_token"],
        ])
        resp = call(self.server, "POST", "/api/auth/logout",
                    headers={"Cookie": "refresh_token=" + body["refresh_token"]})
        self.assertEqual(set_cookies(resp), [
            "access_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
            "refresh_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
        ])


if __name__ == "__main__":
    unittest.main()
