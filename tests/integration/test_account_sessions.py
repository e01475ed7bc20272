"""Changing one's own password and listing and ending one's own sessions,
against the real binary."""

import unittest

from auth_util import SECRET, bearer, call, fresh_source, set_cookies
from harness import ServerTestCase

REVOKED = {"error": "invalid, expired, or revoked refresh token"}
SESSION_ENDED = {"error": "account disabled or session expired"}
SESSION_KEYS = {"id", "created_at", "last_used_at", "user_agent", "current"}


def validation(field, tag):
    return "Key: '%s' Error:Field validation for '%s' failed on the '%s' tag" % (field, field, tag)


class Device:
    """One signed-in client: its tokens, kept up to date, and its name."""

    def __init__(self, test, username, password, agent):
        self.test = test
        self.agent = agent
        resp = test.call("POST", "/api/auth/login", json={"username": username, "password": password},
                         headers={"User-Agent": agent})
        test.assertJSON(resp, 200)
        self.take(resp.json())

    def take(self, answer):
        self.access = answer["access_token"]
        self.refresh_token = answer["refresh_token"]

    def headers(self, extra=None):
        h = dict(bearer(self.access), **{"Cookie": "refresh_token=" + self.refresh_token,
                                          "User-Agent": self.agent})
        h.update(extra or {})
        return h

    def call(self, method, path, **kwargs):
        return self.test.call(method, path, headers=self.headers(), **kwargs)

    def refresh(self):
        resp = self.test.call("POST", "/api/auth/refresh", json={"refresh_token": self.refresh_token},
                              headers={"User-Agent": self.agent})
        if resp.status == 200:
            self.take(resp.json())
        return resp

    def sessions(self):
        resp = self.call("GET", "/api/auth/sessions")
        self.test.assertJSON(resp, 200)
        return resp.json()["sessions"]


class AccountTestCase(ServerTestCase):
    server_env = {"ORVENTA_JWT_SECRET": SECRET}

    def call(self, method, path, **kwargs):
        return call(self.server, method, path, **kwargs)

    def new_user(self, name, password="secret123"):
        resp = self.call("POST", "/api/auth/register",
                         json={"username": name, "email": name + "@example.com", "password": password})
        self.assertJSON(resp, 201)
        # Registration signs in too; the tests count only their own sign-ins.
        out = self.call("POST", "/api/auth/logout",
                        headers={"Cookie": "refresh_token=" + resp.json()["refresh_token"]})
        self.assertJSON(out, 200)
        return resp.json()["user"]


class ChangePasswordTest(AccountTestCase):
    def test_change_ends_every_other_session(self):
        self.new_user("pat", "oldpass1")
        laptop = Device(self, "pat", "oldpass1", "Laptop/1.0")
        phone = Device(self, "pat", "oldpass1", "Phone/2.0")
        old_laptop_access = laptop.access

        resp = laptop.call("POST", "/api/auth/password",
                           json={"current_password": "oldpass1", "new_password": "newpass2"})
        self.assertJSON(resp, 200)
        answer = resp.json()
        self.assertEqual(set(answer), {"access_token", "refresh_token", "user"})
        self.assertEqual(answer["user"]["username"], "pat")
        cookies = set_cookies(resp)
        self.assertTrue(cookies[0].startswith("access_token=" + answer["access_token"] + ";"), cookies)
        self.assertTrue(cookies[1].startswith("refresh_token=" + answer["refresh_token"] + ";"), cookies)

        # The other device: its refresh token is revoked, its access token
        # outdated by the raised token version.
        self.assertJSON(phone.refresh(), 401, REVOKED)
        self.assertJSON(phone.call("GET", "/api/auth/me"), 401, SESSION_ENDED)
        # This browser's old credentials end too; the fresh ones work.
        self.assertJSON(self.call("GET", "/api/auth/me", headers=bearer(old_laptop_access)), 401, SESSION_ENDED)
        self.assertJSON(self.call("POST", "/api/auth/refresh", json={"refresh_token": laptop.refresh_token}),
                        401, REVOKED)
        laptop.take(answer)
        self.assertJSON(laptop.call("GET", "/api/auth/me"), 200)
        self.assertEqual(laptop.refresh().status, 200)
        self.assertEqual([s["user_agent"] for s in laptop.sessions()], ["Laptop/1.0"])

        self.assertJSON(self.call("POST", "/api/auth/login", json={"username": "pat", "password": "oldpass1"}),
                        401, {"error": "invalid credentials"})
        self.assertJSON(self.call("POST", "/api/auth/login", json={"username": "pat", "password": "newpass2"}), 200)

    def test_refusals_change_nothing(self):
        self.new_user("quinn", "oldpass1")
        dev = Device(self, "quinn", "oldpass1", "Test")
        cases = [
            ({"current_password": "wrong-one", "new_password": "newpass2"}, 403,
             "current password is incorrect"),
            ({"current_password": "oldpass1", "new_password": "short"}, 400, validation("NewPassword", "min")),
            ({"current_password": "oldpass1", "new_password": "x" * 73}, 400, validation("NewPassword", "max")),
            ({"new_password": "newpass2"}, 400, validation("CurrentPassword", "required")),
            ({"current_password": "oldpass1"}, 400, validation("NewPassword", "required")),
            ({"current_password": "oldpass1", "new_password": "é" * 72}, 500, "failed to hash password"),
        ]
        for body, status, message in cases:
            with self.subTest(body=body):
                self.assertJSON(dev.call("POST", "/api/auth/password", json=body), status, {"error": message})
        self.assertJSON(dev.call("POST", "/api/auth/password", body=""), 400, {"error": "EOF"})
        # Still signed in with the old password.
        self.assertJSON(dev.call("GET", "/api/auth/me"), 200)
        self.assertEqual(dev.refresh().status, 200)
        self.assertJSON(self.call("POST", "/api/auth/password",
                                  json={"current_password": "oldpass1", "new_password": "newpass2"}),
                        401, {"error": "authentication required"})

    def test_rate_limited_like_login(self):
        self.new_user("rory", "oldpass1")
        dev = Device(self, "rory", "oldpass1", "Test")
        source = fresh_source()
        body = {"current_password": "guess", "new_password": "newpass2"}
        for i in range(10):
            resp = call(self.server, "POST", "/api/auth/password", json=body, headers=dev.headers(), source=source)
            self.assertEqual(resp.status, 403, i)
        resp = call(self.server, "POST", "/api/auth/password", json=body, headers=dev.headers(), source=source)
        self.assertJSON(resp, 429, {"error": "too many requests, try again later"})


class SessionsTest(AccountTestCase):
    def test_list_follows_login_refresh_and_logout(self):
        self.new_user("sam")
        first = Device(self, "sam", "secret123", "Firefox/120")
        second = Device(self, "sam", "secret123", "curl/8.0")
        listed = first.sessions()
        self.assertEqual(len(listed), 2)
        for s in listed:
            self.assertEqual(set(s), SESSION_KEYS)
        by_agent = {s["user_agent"]: s for s in listed}
        self.assertTrue(by_agent["Firefox/120"]["current"])
        self.assertFalse(by_agent["curl/8.0"]["current"])
        self.assertEqual([s["current"] for s in second.sessions() if s["user_agent"] == "curl/8.0"], [True])

        # Rotation keeps the session's id and records the client that used it.
        second.agent = "curl/8.1"
        self.assertEqual(second.refresh().status, 200)
        after = {s["id"]: s for s in first.sessions()}
        self.assertEqual(set(after), {s["id"] for s in listed})
        self.assertEqual(after[by_agent["curl/8.0"]["id"]]["user_agent"], "curl/8.1")

        # Logout with the cookie ends the session.
        resp = self.call("POST", "/api/auth/logout", headers={"Cookie": "refresh_token=" + second.refresh_token})
        self.assertJSON(resp, 200)
        self.assertEqual([s["user_agent"] for s in first.sessions()], ["Firefox/120"])

        # A client description is stored as printable ASCII, bounded.
        Device(self, "sam", "secret123", "Agent\u00e9" + "x" * 400)
        agents = [s["user_agent"] for s in first.sessions()]
        self.assertIn("Agent?" + "x" * 250, agents)

    def test_end_one_session(self):
        self.new_user("tess")
        other_user = self.new_user("uma")
        mine = Device(self, "tess", "secret123", "Mine")
        other = Device(self, "tess", "secret123", "Other")
        stranger = Device(self, "uma", "secret123", "Stranger")
        other_id = [s["id"] for s in mine.sessions() if s["user_agent"] == "Other"][0]
        stranger_id = stranger.sessions()[0]["id"]

        for path, status, message in [
            ("/api/auth/sessions/abc", 400, "invalid session id"),
            ("/api/auth/sessions/0", 400, "invalid session id"),
            ("/api/auth/sessions/%d" % stranger_id, 404, "session not found"),
            ("/api/auth/sessions/999999", 404, "session not found"),
        ]:
            with self.subTest(path=path):
                self.assertJSON(mine.call("DELETE", path), status, {"error": message})
        self.assertEqual(stranger.refresh().status, 200, "another user's session must stay")

        resp = mine.call("DELETE", "/api/auth/sessions/%d" % other_id)
        self.assertEqual(resp.status, 204, resp.body)
        self.assertEqual(resp.body, b"")
        self.assertJSON(other.refresh(), 401, REVOKED)
        self.assertEqual([s["user_agent"] for s in mine.sessions()], ["Mine"])
        self.assertJSON(mine.call("DELETE", "/api/auth/sessions/%d" % other_id), 404, {"error": "session not found"})

        # Ending this browser's own session clears its cookies.
        own_id = mine.sessions()[0]["id"]
        resp = mine.call("DELETE", "/api/auth/sessions/%d" % own_id)
        self.assertEqual(resp.status, 204)
        self.assertEqual([c.split("=")[0] for c in set_cookies(resp)], ["access_token", "refresh_token"])
        self.assertJSON(mine.refresh(), 401, REVOKED)
        self.assertEqual(other_user["username"], "uma")

    def test_routes_need_a_login(self):
        for method, path in [("GET", "/api/auth/sessions"), ("DELETE", "/api/auth/sessions/1"),
                             ("GET", "/api/auth/password-status"), ("POST", "/api/auth/password")]:
            with self.subTest(method=method, path=path):
                self.assertJSON(self.call(method, path), 401, {"error": "authentication required"})


if __name__ == "__main__":
    unittest.main()
