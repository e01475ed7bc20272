"""Helpers shared by the file tests: multipart bodies, file requests and a
look at a user's folder on disk."""

import os
import uuid

from harness import auth_headers


def multipart(fields=(), files=(), boundary=None):
    """A multipart/form-data body; fields and files are lists of tuples
    (name, value) and (name, filename, bytes), written in the order given
    (fields first). Returns (content type, body)."""
    boundary = boundary or "----orventa" + uuid.uuid4().hex
    out = []
    for name, value in fields:
        if isinstance(value, str):
            value = value.encode("utf-8")
        out.append(b"--" + boundary.encode() + b"\r\n")
        out.append(b'Content-Disposition: form-data; name="' + name.encode() + b'"\r\n\r\n')
        out.append(value + b"\r\n")
    for name, filename, data in files:
        fn = filename.encode("utf-8") if isinstance(filename, str) else filename
        fn = fn.replace(b"\\", b"\\\\").replace(b'"', b'\\"')
        out.append(b"--" + boundary.encode() + b"\r\n")
        out.append(b'Content-Disposition: form-data; name="' + name.encode() + b'"; filename="' + fn + b'"\r\n')
        out.append(b"Content-Type: application/octet-stream\r\n\r\n")
        out.append(data + b"\r\n")
    out.append(b"--" + boundary.encode() + b"--\r\n")
    return "multipart/form-data; boundary=" + boundary, b"".join(out)


class FileClient:
    """File requests of one signed-in user."""

    def __init__(self, server, token):
        self.server = server
        self.token = token

    def call(self, method, path, headers=None, **kwargs):
        return self.server.request(method, path, headers=auth_headers(self.token, headers), **kwargs)

    def upload(self, filename, data, path=None, modified_at=None, file_first=False):
        fields = []
        if path is not None:
            fields.append(("path", path))
        if modified_at is not None:
            fields.append(("modified_at", str(modified_at)))
        if file_first:
            ctype, body = _fields_after(filename, data, fields)
        else:
            ctype, body = multipart(fields, [("file", filename, data)])
        return self.call("POST", "/api/files/upload", headers={"Content-Type": ctype}, body=body)

    def list(self, path=None):
        q = "" if path is None else "?path=" + quote(path)
        return self.call("GET", "/api/files/list" + q)

    def download(self, path, inline=False, headers=None, method="GET"):
        q = "?path=" + quote(path) + ("&inline=1" if inline else "")
        return self.call(method, "/api/files/download" + q, headers=headers)

    def delete(self, path):
        return self.call("DELETE", "/api/files/delete?path=" + quote(path))

    def mkdir(self, path):
        return self.call("POST", "/api/files/mkdir", json={"path": path})

    def ticket(self, path):
        return self.call("GET", "/api/files/stream-ticket?path=" + quote(path))

    def me(self):
        return self.call("GET", "/api/auth/me").json()["user"]


def _fields_after(filename, data, fields):
    """The same form with the text fields after the file part."""
    boundary = "----orventa" + uuid.uuid4().hex
    ctype, head = multipart(files=[("file", filename, data)], boundary=boundary)
    head = head[: -len(b"--" + boundary.encode() + b"--\r\n")]
    _, tail = multipart(fields, boundary=boundary)
    return ctype, head + tail


def quote(text):
    from urllib.parse import quote as q
    return q(text, safe="")


def user_dir(server, user_id):
    return os.path.join(server.data_dir, "files", str(user_id))


def tree(root):
    """Every file and folder below root, as sorted relative paths."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            out.append(os.path.relpath(os.path.join(dirpath, n), root))
    return sorted(out)
