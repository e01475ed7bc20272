"""Password reset by mail against the real binary and a real SMTP server
process on loopback (tests/integration/smtp_server.py)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from auth_util import SECRET, Database, bearer, call, set_cookies, sha256_hex
from harness import ServerTestCase

HERE = os.path.dirname(os.path.abspath(__file__))
SENT = {"message": "if the account exists, a password reset email has been sent"}
INVALID_TOKEN = {"error": "invalid or expired reset token"}
PUBLIC_URL = "https://cloud.example.test"


class SMTPProcess:
    """tests/integration/smtp_server.py as a child process."""

    def __init__(self, *args, host="127.0.0.1"):
        self.tmp = tempfile.mkdtemp(prefix="orventa-smtp-")
        self.out = os.path.join(self.tmp, "mail.jsonl")
        self.host = host
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "smtp_server.py"), "--host", host, "--out", self.out] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening (\d+)", line)
        if not m:
            self.stop()
            raise AssertionError("SMTP server did not start: %r" % line)
        self.port = int(m.group(1))

    def entries(self, kind):
        try:
            with open(self.out, encoding="utf-8") as f:
                return [e for e in map(json.loads, f) if e["kind"] == kind]
        except FileNotFoundError:
            return []

    def messages(self):
        return self.entries("message")

    def sessions(self, count=1, timeout=10.0):
        """Waits until count sessions have ended and returns them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.entries("session")
            if len(found) >= count:
                return found
            time.sleep(0.05)
        return self.entries("session")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class MailTestCase(ServerTestCase):
    """A server whose SMTP settings point at a test SMTP server."""

    smtp_args = ()
    smtp_host = "127.0.0.1"
    extra_env = {}

    @classmethod
    def setUpClass(cls):
        cls.smtp = SMTPProcess(*cls.smtp_args, host=cls.smtp_host)
        cls.server_env = dict({
            "ORVENTA_JWT_SECRET": SECRET,
            "ORVENTA_PUBLIC_URL": PUBLIC_URL + "///",
            "ORVENTA_SMTP_HOST": cls.smtp_host,
            "ORVENTA_SMTP_PORT": str(cls.smtp.port),
            "ORVENTA_SMTP_FROM": "noreply@orventa.test",
        }, **cls.extra_env)
        try:
            super().setUpClass()
            cls.db = Database(cls.server)
        except BaseException:
            cls.smtp.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.smtp.stop()

    def call(self, method, path, **kwargs):
        return call(self.server, method, path, **kwargs)

    def new_user(self, name, password="secret123"):
        resp = self.call("POST", "/api/auth/register",
                         json={"username": name, "email": name + "@example.com", "password": password})
        self.assertJSON(resp, 201)
        return resp.json()

    def forgot(self, email):
        return self.call("POST", "/api/auth/forgot-password", json={"email": email})

    def reset(self, token, password):
        return self.call("POST", "/api/auth/reset-password", json={"token": token, "password": password})

    def login(self, name, password):
        return self.call("POST", "/api/auth/login", json={"username": name, "password": password})

    def reset_rows(self, user_id):
        return self.db.query("SELECT token_hash, used_at FROM password_reset_tokens WHERE user_id = ? ORDER BY id",
                             (user_id,))

    def assert_no_secrets_logged(self, *secrets):
        text = self.server.stderr_text() + self.server.stdout_text()
        for s in secrets:
            self.assertNotIn(s, text)


class PasswordResetTest(MailTestCase):
    def mail_to(self, address, count=1):
        found = [m for m in self.smtp.messages() if m["rcpt_tos"] == ["<%s>" % address]]
        self.assertEqual(len(found), count, found)
        return found[-1]

    def token_of(self, message):
        m = re.search(r"/reset-password\?token=([0-9a-f]{64})\r\n$", message["data"])
        self.assertIsNotNone(m, message["data"])
        return m.group(1)

    def test_mail_link_and_reset(self):
        body = self.new_user("alice", "oldpass1")
        self.assertJSON(self.forgot("alice@example.com"), 200, SENT)
        mail = self.mail_to("alice@example.com")
        token = self.token_of(mail)
        self.assertEqual(mail["mail_from"], "<noreply@orventa.test>")
        self.assertEqual(mail["data"],
                         "Subject: Orventa password reset\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=UTF-8\r\n"
                         "\r\n"
                         "Use this link to reset your Orventa password within 15 minutes:\r\n"
                         "%s/reset-password?token=%s\r\n" % (PUBLIC_URL, token))
        # Only the hash is stored.
        self.assertEqual(self.reset_rows(body["user"]["id"]), [(sha256_hex(token), None)])

        resp = self.reset(token, "newpass1")
        self.assertJSON(resp, 200, {"status": "ok"})
        self.assertEqual(set_cookies(resp), [
            "access_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
            "refresh_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
        ])
        self.assertJSON(self.call("GET", "/api/auth/me", headers=bearer(body["access_token"])), 401,
                        {"error": "account disabled or session expired"})
        self.assertJSON(self.call("POST", "/api/auth/refresh", json={"refresh_token": body["refresh_token"]}), 401,
                        {"error": "invalid, expired, or revoked refresh token"})
        self.assertJSON(self.login("alice", "oldpass1"), 401, {"error": "invalid credentials"})
        self.assertJSON(self.login("alice", "newpass1"), 200)
        # Good for one use.
        self.assertJSON(self.reset(token, "newpass2"), 400, INVALID_TOKEN)
        self.assertJSON(self.login("alice", "newpass1"), 200)
        self.assert_no_secrets_logged(token, "oldpass1", "newpass1")

    def test_a_new_request_supersedes_the_old_token(self):
        self.new_user("bob")
        self.assertJSON(self.forgot("bob@example.com"), 200, SENT)
        first = self.token_of(self.mail_to("bob@example.com"))
        self.assertJSON(self.forgot("bob@example.com"), 200, SENT)
        second = self.token_of(self.mail_to("bob@example.com", count=2))
        self.assertNotEqual(first, second)
        self.assertJSON(self.reset(first, "newpass1"), 400, INVALID_TOKEN)
        self.assertJSON(self.reset(second, "newpass1"), 200)
        self.assertJSON(self.reset(second, "newpass2"), 400, INVALID_TOKEN)

    def test_expired_token(self):
        body = self.new_user("carol")
        self.assertJSON(self.forgot("carol@example.com"), 200, SENT)
        token = self.token_of(self.mail_to("carol@example.com"))
        self.db.exec("UPDATE password_reset_tokens SET expires_at = '2001-01-01T00:00:00Z' WHERE user_id = ?",
                     (body["user"]["id"],))
        self.assertJSON(self.reset(token, "newpass1"), 400, INVALID_TOKEN)
        self.assertJSON(self.login("carol", "secret123"), 200)

    def test_same_answer_whatever_happens(self):
        body = self.new_user("dave")
        self.db.exec("UPDATE users SET disabled = 1 WHERE id = ?", (body["user"]["id"],))
        for email in ("nobody@example.com", "dave@example.com", "Dave@example.com"):
            with self.subTest(email=email):
                self.assertJSON(self.forgot(email), 200, SENT)
        self.assertEqual([m for m in self.smtp.messages() if "dave" in m["rcpt_tos"][0].lower()], [])
        self.assertEqual(self.reset_rows(body["user"]["id"]), [])

    def test_malformed_mail_requests(self):
        for body in (b"", b"{", b'{"email": 5}', b'{"email": ""}', b'{"email": "not-an-address"}', b"{}"):
            with self.subTest(body=body):
                self.assertJSON(self.call("POST", "/api/auth/forgot-password", body=body), 400,
                                {"error": "valid email is required"})

    def test_reset_request_validation(self):
        key = "Key: '%s' Error:Field validation for '%s' failed on the '%s' tag"
        cases = [
            ({"token": "a" * 64, "password": "12345"}, 400, key % ("Password", "Password", "min")),
            ({"password": "secret123"}, 400, key % ("Token", "Token", "required")),
            ({"token": "a" * 64, "password": "x" * 73}, 400, key % ("Password", "Password", "max")),
            ({"token": "a" * 64, "password": "secret123"}, 400, INVALID_TOKEN["error"]),
            # Hashing comes before the token is looked at.
            ({"token": "a" * 64, "password": "ä" * 72}, 500, "failed to hash password"),
        ]
        for payload, status, message in cases:
            with self.subTest(payload=payload):
                self.assertJSON(self.call("POST", "/api/auth/reset-password", json=payload), status,
                                {"error": message})
        self.assertJSON(self.call("POST", "/api/auth/reset-password", body=b""), 400, {"error": "EOF"})


class RefusedSenderTest(MailTestCase):
    smtp_args = ("--refuse-sender",)

    def test_failure_is_logged_swallowed_and_token_revoked(self):
        body = self.new_user("erin")
        uid = body["user"]["id"]
        self.assertJSON(self.forgot("erin@example.com"), 200, SENT)
        self.assertEqual(self.smtp.messages(), [])
        lines = [l for l in self.server.log_lines() if l.startswith("failed to send password reset email")]
        self.assertEqual(len(lines), 1, self.server.stderr_text())
        self.assertTrue(lines[0].startswith("failed to send password reset email for user %d: " % uid), lines[0])
        rows = self.reset_rows(uid)
        self.assertEqual(len(rows), 1)
        self.assertIsNotNone(rows[0][1], "the undelivered token is no longer usable")
        self.assertFalse([l for l in self.server.log_lines() if "revoke" in l])


class NoMailServerTest(ServerTestCase):
    server_env = {"ORVENTA_JWT_SECRET": SECRET, "ORVENTA_SMTP_FROM": "noreply@orventa.test"}

    def test_nothing_is_made_or_logged(self):
        resp = call(self.server, "POST", "/api/auth/register",
                    json={"username": "fred", "email": "fred@example.com", "password": "secret123"})
        self.assertJSON(resp, 201)
        self.assertJSON(call(self.server, "POST", "/api/auth/forgot-password", json={"email": "fred@example.com"}),
                        200, SENT)
        self.assertEqual(Database(self.server).one("SELECT COUNT(*) FROM password_reset_tokens"), 0)
        self.assertFalse([l for l in self.server.log_lines() if "password reset" in l])


class SMTPLoginTest(MailTestCase):
    smtp_args = ("--auth",)
    extra_env = {"ORVENTA_SMTP_USERNAME": "mailer", "ORVENTA_SMTP_PASSWORD": "mail-pass-123"}

    def test_plain_login_to_a_local_server(self):
        self.new_user("gail")
        self.assertJSON(self.forgot("gail@example.com"), 200, SENT)
        messages = self.smtp.messages()
        self.assertEqual(len(messages), 1, self.server.stderr_text())
        self.assertEqual(messages[0]["login"], {"authzid": "", "user": "mailer", "password": "mail-pass-123",
                                                "tls": False})
        self.assert_no_secrets_logged("mail-pass-123")


class SMTPLoginNotOfferedTest(MailTestCase):
    extra_env = {"ORVENTA_SMTP_USERNAME": "mailer", "ORVENTA_SMTP_PASSWORD": "mail-pass-123"}

    def test_fails_without_sending(self):
        uid = self.new_user("hal")["user"]["id"]
        self.assertJSON(self.forgot("hal@example.com"), 200, SENT)
        self.assertEqual(self.smtp.messages(), [])
        commands = [c for s in self.smtp.sessions() for c in s["commands"]]
        self.assertFalse([c for c in commands if c.upper().startswith(("MAIL", "RCPT", "DATA"))], commands)
        self.assertTrue([l for l in self.server.log_lines()
                         if l.startswith("failed to send password reset email for user %d: " % uid)])
        self.assertIsNotNone(self.reset_rows(uid)[0][1])


class SMTPCredentialsNeedTLSTest(MailTestCase):
    # 127.0.0.2 is a loopback address, but only "localhost", "127.0.0.1"
    # and "::1" count as the local host: credentials need TLS here.
    smtp_host = "127.0.0.2"
    smtp_args = ("--auth",)
    extra_env = {"ORVENTA_SMTP_USERNAME": "mailer", "ORVENTA_SMTP_PASSWORD": "mail-pass-123"}

    def test_no_credentials_in_clear(self):
        uid = self.new_user("ida")["user"]["id"]
        self.assertJSON(self.forgot("ida@example.com"), 200, SENT)
        self.assertEqual(self.smtp.messages(), [])
        commands = [c for s in self.smtp.sessions() for c in s["commands"]]
        self.assertNotIn("AUTH", commands)
        self.assertTrue([l for l in self.server.log_lines()
                         if l.startswith("failed to send password reset email for user %d: " % uid)])


@unittest.skipUnless(shutil.which("openssl"), "needs the openssl command to make a certificate")
class STARTTLSUntrustedCertificateTest(MailTestCase):
    @classmethod
    def setUpClass(cls):
        cls.certdir = tempfile.mkdtemp(prefix="orventa-cert-")
        cert, key = os.path.join(cls.certdir, "cert.pem"), os.path.join(cls.certdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.smtp_args = ("--starttls", cert, key)
        try:
            super().setUpClass()
        except BaseException:
            shutil.rmtree(cls.certdir, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            shutil.rmtree(cls.certdir, ignore_errors=True)

    def test_offered_starttls_is_used_and_the_certificate_checked(self):
        uid = self.new_user("jill")["user"]["id"]
        self.assertJSON(self.forgot("jill@example.com"), 200, SENT)
        self.assertEqual(self.smtp.messages(), [])
        commands = [c for s in self.smtp.sessions() for c in s["commands"]]
        self.assertIn("STARTTLS", commands)
        self.assertFalse([c for c in commands if c.upper().startswith("MAIL")], commands)
        self.assertTrue([l for l in self.server.log_lines()
                         if l.startswith("failed to send password reset email for user %d: " % uid)])
        self.assertIsNotNone(self.reset_rows(uid)[0][1])


if __name__ == "__main__":
    unittest.main()
