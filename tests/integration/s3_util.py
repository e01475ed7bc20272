"""A few S3 requests (GET object, list keys) signed with Signature
Version 4, for tests that look at what the server stored in a bucket.
Only the standard library is used."""

import datetime
import hashlib
import hmac
import http.client
import urllib.parse
import xml.etree.ElementTree as ET

NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"


def _q(s, safe=""):
    return urllib.parse.quote(s, safe=safe + "-_.~")


class S3:
    def __init__(self, endpoint, bucket, access, secret, region="us-east-1"):
        u = urllib.parse.urlsplit(endpoint)
        self.host = u.netloc
        self.bucket = bucket
        self.access = access
        self.secret = secret
        self.region = region

    @classmethod
    def from_env(cls, env):
        return cls(env["ORVENTA_S3_ENDPOINT"], env["ORVENTA_S3_BUCKET"], env["ORVENTA_S3_ACCESS_KEY"],
                   env["ORVENTA_S3_SECRET_KEY"], env.get("ORVENTA_S3_REGION", "us-east-1"))

    def _request(self, method, key="", query=None, body=b""):
        path = "/" + _q(self.bucket) + ("/" + _q(key, "/") if key else "")
        qs = "&".join("%s=%s" % (_q(k), _q(v)) for k, v in sorted((query or {}).items()))
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
        payload_hash = hashlib.sha256(body).hexdigest()
        headers = {"host": self.host, "x-amz-content-sha256": payload_hash, "x-amz-date": now}
        names = ";".join(sorted(headers))
        canonical = "\n".join([method, path, qs] + ["%s:%s" % (k, headers[k]) for k in sorted(headers)] +
                              ["", names, payload_hash])
        scope = "%s/%s/s3/aws4_request" % (now[:8], self.region)
        to_sign = "\n".join(["AWS4-HMAC-SHA256", now, scope, hashlib.sha256(canonical.encode()).hexdigest()])
        key_ = ("AWS4" + self.secret).encode()
        for part in (now[:8], self.region, "s3", "aws4_request"):
            key_ = hmac.new(key_, part.encode(), hashlib.sha256).digest()
        sig = hmac.new(key_, to_sign.encode(), hashlib.sha256).hexdigest()
        headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s" % (
            self.access, scope, names, sig)
        conn = http.client.HTTPConnection(self.host, timeout=30)
        try:
            conn.request(method, path + ("?" + qs if qs else ""), body=body or None, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def get(self, key):
        """The object's bytes, or None when it is not there."""
        status, body = self._request("GET", key)
        if status == 404:
            return None
        if status != 200:
            raise AssertionError("GET %s: %d %r" % (key, status, body[:300]))
        return body

    def put(self, key, data):
        status, body = self._request("PUT", key, body=data)
        if status != 200:
            raise AssertionError("PUT %s: %d %r" % (key, status, body[:300]))

    def keys(self, prefix, limit=None):
        out = []
        token = None
        while True:
            query = {"list-type": "2", "prefix": prefix}
            if limit:
                query["max-keys"] = str(limit)
            if token:
                query["continuation-token"] = token
            status, body = self._request("GET", "", query)
            if status != 200:
                raise AssertionError("list %s: %d %r" % (prefix, status, body[:300]))
            root = ET.fromstring(body)
            out += [c.find(NS + "Key").text for c in root.findall(NS + "Contents")]
            token = root.findtext(NS + "NextContinuationToken")
            if limit and len(out) >= limit or root.findtext(NS + "IsTruncated") != "true":
                return out

    def start_upload(self, key):
        """Begins a multipart upload of key and leaves it; its upload id."""
        status, body = self._request("POST", key, {"uploads": ""})
        if status != 200:
            raise AssertionError("start upload %s: %d %r" % (key, status, body[:300]))
        return ET.fromstring(body).findtext(NS + "UploadId")

    def uploads(self, prefix):
        """The multipart uploads in progress below prefix, as (key, upload id)."""
        out = []
        markers = {}
        while True:
            status, body = self._request("GET", "", dict({"uploads": "", "prefix": prefix}, **markers))
            if status != 200:
                raise AssertionError("list uploads %s: %d %r" % (prefix, status, body[:300]))
            root = ET.fromstring(body)
            out += [(u.findtext(NS + "Key"), u.findtext(NS + "UploadId")) for u in root.findall(NS + "Upload")]
            if root.findtext(NS + "IsTruncated") != "true":
                return out
            markers = {"key-marker": root.findtext(NS + "NextKeyMarker") or "",
                       "upload-id-marker": root.findtext(NS + "NextUploadIdMarker") or ""}

    def abort_upload(self, key, upload_id):
        status, body = self._request("DELETE", key, {"uploadId": upload_id})
        if status not in (204, 404):
            raise AssertionError("abort upload %s: %d %r" % (key, status, body[:300]))
