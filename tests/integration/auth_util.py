"""Helpers shared by the account tests: requests from a chosen loopback
address (each limited route counts per client address), cookies, forged
tokens and direct looks into the database."""

import base64
import hashlib
import hmac
import http.client
import json as jsonlib
import os
import sqlite3
import time

from harness import REQUEST_TIMEOUT, Response

SECRET = "integration-test-secret"

_next_source = [10]


def fresh_source():
    """A loopback address no earlier request of this process used."""
    _next_source[0] += 1
    n = _next_source[0]
    return "127.0.%d.%d" % (n // 250, 1 + n % 250)


def call(server, method, path, json=None, body=None, headers=None, source=None):
    """One request on a fresh connection, from source (a loopback address)."""
    hdrs = {"Connection": "close"}
    if json is not None:
        body = jsonlib.dumps(json).encode("utf-8")
        hdrs["Content-Type"] = "application/json"
    elif isinstance(body, str):
        body = body.encode("utf-8")
    hdrs.update(headers or {})
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=REQUEST_TIMEOUT,
                                      source_address=(source or fresh_source(), 0))
    try:
        conn.request(method, path, body=body, headers=hdrs)
        resp = conn.getresponse()
        return Response(resp.status, resp.reason, resp.headers, resp.read())
    finally:
        conn.close()


def bearer(token):
    return {"Authorization": "Bearer " + token}


def set_cookies(resp):
    """The Set-Cookie lines of a response, in order."""
    return resp.headers.get_all("Set-Cookie") or []


def b64url(data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def forge(payload, alg="HS256", secret=SECRET, header=None, sign_alg=None):
    """A compact token with the given claims; signed with HMAC under
    sign_alg (default: alg) unless that is not an HMAC algorithm, in which
    case the signature is an HS256 one."""
    header = header if header is not None else {"alg": alg, "typ": "JWT"}
    signing_input = b64url(jsonlib.dumps(header, separators=(",", ":"))) + "." + \
        b64url(jsonlib.dumps(payload, separators=(",", ":")))
    digests = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}
    digest = digests.get(sign_alg or alg, hashlib.sha256)
    sig = hmac.new(secret.encode("utf-8"), signing_input.encode("ascii"), digest).digest()
    return signing_input + "." + b64url(sig)


def claims(token):
    return jsonlib.loads(b64url_decode(token.split(".")[1]))


def access_claims(user_id, version, **extra):
    now = int(time.time())
    c = {"uid": user_id, "uname": "x", "role": "user", "ver": version, "iss": "orventa",
         "sub": str(user_id), "exp": now + 900, "iat": now}
    c.update(extra)
    return c


class Database:
    """Direct access to the server's database file (WAL lets both write)."""

    def __init__(self, server):
        self.path = os.path.join(server.data_dir, "orventa.db")

    def _connect(self):
        conn = sqlite3.connect(self.path, timeout=30)
        conn.execute("PRAGMA busy_timeout = 30000")
        return conn

    def query(self, sql, args=()):
        conn = self._connect()
        try:
            return conn.execute(sql, args).fetchall()
        finally:
            conn.close()

    def one(self, sql, args=()):
        rows = self.query(sql, args)
        return rows[0][0] if rows else None

    def exec(self, sql, args=()):
        conn = self._connect()
        try:
            with conn:
                conn.execute(sql, args)
        finally:
            conn.close()


def sha256_hex(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()
