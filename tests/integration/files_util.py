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


class StoredTree:
    """A user's stored files as the backend keeps them: read from the local
    disk, or from the object store when the suites run on S3 (harness.ON_S3).
    Paths are relative to the user's top, as separate parts or "/"-joined."""

    def __init__(self, server, user_id):
        from harness import ON_S3
        self.server = server
        self.user_id = user_id
        self.on_s3 = ON_S3
        if ON_S3:
            from s3_util import S3
            env = server.environment()
            self.s3 = S3.from_env(env)
            self.prefix = "%s/%d/" % (env["ORVENTA_S3_PREFIX"], user_id)

    def _rel(self, parts):
        return "/".join(p for p in "/".join(parts).split("/") if p)

    def local(self, *parts):
        return os.path.join(user_dir(self.server, self.user_id), *parts)

    def read(self, *parts):
        rel = self._rel(parts)
        if not self.on_s3:
            with open(self.local(rel), "rb") as f:
                return f.read()
        data = self.s3.get(self.prefix + rel)
        if data is None:
            raise FileNotFoundError(rel)
        return data

    def isdir(self, *parts):
        rel = self._rel(parts)
        if not self.on_s3:
            return os.path.isdir(self.local(rel))
        return rel == "" or bool(self.s3.keys(self.prefix + rel + "/", limit=1))

    def exists(self, *parts):
        rel = self._rel(parts)
        if not self.on_s3:
            return os.path.lexists(self.local(rel))
        return self.s3.get(self.prefix + rel) is not None or self.isdir(rel)

    def tree(self, *parts):
        """Every file and folder below the folder, as sorted relative paths."""
        rel = self._rel(parts)
        if not self.on_s3:
            return tree(self.local(rel))
        base = self.prefix + (rel + "/" if rel else "")
        out = set()
        for key in self.s3.keys(base):
            name = key[len(base):].rstrip("/")
            elems = name.split("/") if name else []
            for i in range(1, len(elems) + 1):
                out.add("/".join(elems[:i]))
        return sorted(out)
