"""Helpers for the WebDAV tests: Basic-authenticated requests, multi-status
parsing and a look at a user's folder on disk."""

import base64
import os
import xml.etree.ElementTree as ET

from harness import Response, auth_headers

DAV = "{DAV:}"


def basic(username, password):
    raw = ("%s:%s" % (username, password)).encode("utf-8")
    return "Basic " + base64.b64encode(raw).decode("ascii")


class DavClient:
    """WebDAV requests of one account."""

    def __init__(self, server, username, password):
        self.server = server
        self.username = username
        self.password = password

    def headers(self, extra=None):
        h = {"Authorization": basic(self.username, self.password)}
        h.update(extra or {})
        return h

    def call(self, method, path, body=None, headers=None):
        return self.server.request(method, path, body=body, headers=self.headers(headers))

    def put(self, path, data, headers=None):
        return self.call("PUT", path, body=data, headers=headers)

    def get(self, path, headers=None):
        return self.call("GET", path, headers=headers)

    def mkcol(self, path):
        return self.call("MKCOL", path)

    def delete(self, path, headers=None):
        return self.call("DELETE", path, headers=headers)

    def propfind(self, path, depth="1", body=None):
        return self.call("PROPFIND", path, body=body, headers={"Depth": depth})

    def lock(self, path, scope="exclusive", depth="infinity", timeout="Infinite", headers=None):
        body = ('<?xml version="1.0" encoding="utf-8"?>'
                '<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:%s/></D:lockscope>'
                '<D:locktype><D:write/></D:locktype><D:owner>tests</D:owner></D:lockinfo>' % scope)
        h = {"Depth": depth, "Timeout": timeout, "Content-Type": "application/xml"}
        h.update(headers or {})
        return self.call("LOCK", path, body=body, headers=h)

    def chunked_put(self, path, chunks):
        """PUT with Transfer-Encoding: chunked and no Content-Length."""
        conn = self.server.connection()
        try:
            conn.putrequest("PUT", path)
            for k, v in self.headers({"Transfer-Encoding": "chunked", "Connection": "close"}).items():
                conn.putheader(k, v)
            conn.endheaders()
            for chunk in chunks:
                conn.send(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            conn.send(b"0\r\n\r\n")
            resp = conn.getresponse()
            return Response(resp.status, resp.reason, resp.headers, resp.read())
        finally:
            conn.close()


def multistatus(resp):
    """{href: {"{ns}name": element}} of the properties found (200), and a
    dict of the same shape for those reported missing (404)."""
    root = ET.fromstring(resp.body)
    found, missing = {}, {}
    for r in root.findall(DAV + "response"):
        href = r.find(DAV + "href").text
        for ps in r.findall(DAV + "propstat"):
            status = ps.find(DAV + "status").text
            target = found if " 200 " in status else missing
            props = target.setdefault(href, {})
            for p in ps.find(DAV + "prop"):
                props[p.tag] = p
    return found, missing


def user_folder(server, user_id):
    return os.path.join(server.data_dir, "files", str(user_id))


def make_user(server, name, password="secret123"):
    """Registers an account, makes its folder exist (through the file
    endpoints) and returns (id, token, DavClient)."""
    token = server.register_and_login(name, password=password)
    me = server.request("GET", "/api/auth/me", headers=auth_headers(token)).json()["user"]
    server.request("GET", "/api/files/list", headers=auth_headers(token))
    return me["id"], token, DavClient(server, name, password)
