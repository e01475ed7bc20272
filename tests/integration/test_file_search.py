"""Name search over a user's tree against the real binary: substrings in
any script and letter case, below a folder, newest first, the limit, the
bad requests, and an index that follows every way the tree changes
(uploads, folders, removals, WebDAV, a restart after changes made on the
disk itself)."""

import os
import shutil
import tempfile
import time
import unittest
from urllib.parse import quote

from files_util import FileClient, user_dir
from harness import Server, ServerTestCase
from webdav_util import make_user

WAIT = 20.0


def search(client, q=None, path=None, limit=None):
    params = []
    if q is not None:
        params.append("q=" + quote(q))
    if path is not None:
        params.append("path=" + quote(path))
    if limit is not None:
        params.append("limit=" + quote(str(limit)))
    return client.call("GET", "/api/files/search?" + "&".join(params))


def found(client, q, **kwargs):
    resp = search(client, q, **kwargs)
    assert resp.status == 200, resp
    return [e["path"] for e in resp.json()["entries"]]


def wait_found(test, client, q, expected, **kwargs):
    """Polls until the search gives expected (background indexing)."""
    deadline = time.monotonic() + WAIT
    while True:
        got = found(client, q, **kwargs)
        if got == expected or time.monotonic() > deadline:
            test.assertEqual(got, expected)
            return
        time.sleep(0.1)


class FileSearchTest(ServerTestCase):
    # Written in this order, so newest first is the reverse.
    FILES = [
        ("docs", "Annual Report 2024.pdf", b"a" * 10),
        ("docs/notes", "report-draft.TXT", b"b" * 20),
        ("photos", "\u00dcrlaub am Meer.jpg", b"c" * 30),
        ("photos", "\u5bb6\u5ead\u7167\u7247.png", b"d" * 40),
        ("", "\u041c\u043e\u0441\u043a\u0432\u0430.txt", b"e" * 50),
        ("photos", "Stra\u00dfe.txt", b"f" * 60),
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ann = FileClient(cls.server, cls.server.register_and_login("ann"))
        cls.bob = FileClient(cls.server, cls.server.register_and_login("bob"))
        for folder, name, data in cls.FILES:
            assert cls.ann.upload(name, data, path=folder).status == 201
            time.sleep(0.01)
        assert cls.ann.mkdir("Reports Archive").status == 201
        assert cls.bob.upload("bob report.txt", b"x", path="docs").status == 201

    def test_names_found(self):
        cases = [
            # (query, folder, expected paths, newest first)
            ("port", None, ["Reports Archive", "docs/notes/report-draft.TXT", "docs/Annual Report 2024.pdf"]),
            ("nual rep", None, ["docs/Annual Report 2024.pdf"]),
            ("REPORT-D", None, ["docs/notes/report-draft.TXT"]),
            ("\u7167\u7247", None, ["photos/\u5bb6\u5ead\u7167\u7247.png"]),
            ("\u5ead", None, ["photos/\u5bb6\u5ead\u7167\u7247.png"]),
            ("\u00fcRLAUB", None, ["photos/\u00dcrlaub am Meer.jpg"]),
            ("\u041c\u041e\u0421\u041a\u0412\u0410", None, ["\u041c\u043e\u0441\u043a\u0432\u0430.txt"]),
            ("strasse", None, ["photos/Stra\u00dfe.txt"]),
            ("STRA\u00dfE", None, ["photos/Stra\u00dfe.txt"]),
            ("notes", None, ["docs/notes"]),
            ("report", "docs", ["docs/notes/report-draft.TXT", "docs/Annual Report 2024.pdf"]),
            ("report", "/docs/", ["docs/notes/report-draft.TXT", "docs/Annual Report 2024.pdf"]),
            ("report", "docs/notes", ["docs/notes/report-draft.TXT"]),
            # The folder itself is not below itself.
            ("docs", "docs", []),
            ("report", "doc", []),
            ("report", "missing", []),
            ("zzz", None, []),
        ]
        for q, folder, expected in cases:
            with self.subTest(q=q, folder=folder):
                self.assertEqual(found(self.ann, q, path=folder), expected)

    def test_entries_as_in_the_listing(self):
        resp = search(self.ann, "report-draft")
        self.assertJSON(resp, 200)
        hit = resp.json()["entries"]
        listing = self.ann.list("docs/notes").json()["entries"]
        self.assertEqual(hit, listing)
        self.assertEqual(list(resp.json().keys()), ["entries"])
        folder = search(self.ann, "archive").json()["entries"]
        self.assertEqual([(e["name"], e["is_dir"]) for e in folder], [("Reports Archive", True)])

    def test_limit(self):
        self.assertEqual(found(self.ann, "r", limit=1), ["Reports Archive"])
        self.assertEqual(len(found(self.ann, "r", limit=100000)), 5)
        self.assertEqual(len(found(self.ann, "r")), 5)

    def test_other_users_names_are_not_found(self):
        self.assertEqual(found(self.bob, "report"), ["docs/bob report.txt"])
        self.assertNotIn("docs/bob report.txt", found(self.ann, "report"))

    def test_bad_requests(self):
        cases = [
            ({}, 400, "q is required"),
            ({"q": ""}, 400, "q is required"),
            ({"q": "a", "path": "../etc"}, 400, "invalid path"),
            ({"q": "a", "path": "docs/../../etc"}, 400, "invalid path"),
            ({"q": "a", "path": ".orventa-uploads"}, 400, "invalid path"),
            ({"q": "a", "limit": "0"}, 400, "invalid limit"),
            ({"q": "a", "limit": "-5"}, 400, "invalid limit"),
            ({"q": "a", "limit": "ten"}, 400, "invalid limit"),
        ]
        for params, status, message in cases:
            with self.subTest(params=params):
                resp = search(self.ann, **params)
                self.assertJSON(resp, status, {"error": message})
        self.assertEqual(self.get("/api/files/search?q=a").status, 401)


class SearchFollowsChangesTest(ServerTestCase):
    def test_removal_follows(self):
        c = FileClient(self.server, self.server.register_and_login("cleo"))
        self.assertEqual(c.upload("plan-a.txt", b"1", path="work/old").status, 201)
        self.assertEqual(c.upload("plan-b.txt", b"2", path="work").status, 201)
        self.assertEqual(found(c, "plan"), ["work/plan-b.txt", "work/old/plan-a.txt"])
        self.assertEqual(c.delete("work/old").status, 200)
        self.assertEqual(found(c, "plan"), ["work/plan-b.txt"])
        self.assertEqual(found(c, "old"), [])
        # A name used again after its removal is found once, at its new size.
        self.assertEqual(c.upload("plan-a.txt", b"12345", path="work/old").status, 201)
        hits = search(c, "plan-a").json()["entries"]
        self.assertEqual([(e["path"], e["size"]) for e in hits], [("work/old/plan-a.txt", 5)])

    def test_replaced_file_moves_to_the_front(self):
        c = FileClient(self.server, self.server.register_and_login("dora"))
        for name in ("first.log", "second.log"):
            self.assertEqual(c.upload(name, b"x").status, 201)
            time.sleep(0.01)
        self.assertEqual(found(c, ".log"), ["second.log", "first.log"])
        self.assertEqual(c.upload("first.log", b"xx").status, 201)
        self.assertEqual(found(c, ".log"), ["first.log", "second.log"])

    def test_chunked_upload_is_found(self):
        c = FileClient(self.server, self.server.register_and_login("emil"))
        data = b"z" * 3000
        resp = c.call("POST", "/api/files/upload/init", json={
            "file_name": "Big Movie.mkv", "target_path": "videos", "total_chunks": 3, "total_size": len(data),
            "chunk_size": 1000})
        self.assertEqual(resp.status, 201, resp.body)
        upload_id = resp.json()["upload_id"]
        for i in range(3):
            r = c.call("POST", "/api/files/upload/chunk?upload_id=%s&chunk_index=%d" % (upload_id, i),
                       headers={"Content-Type": "application/octet-stream"}, body=data[i * 1000:(i + 1) * 1000])
            self.assertEqual(r.status, 201, r.body)
        self.assertEqual(c.call("POST", "/api/files/upload/complete", json={"upload_id": upload_id}).status, 201)
        self.assertEqual(found(c, "movie"), ["videos/Big Movie.mkv"])
        self.assertEqual(found(c, "orventa"), [])

    def test_moves_and_copies_follow(self):
        c = FileClient(self.server, self.server.register_and_login("gwen"))
        self.assertEqual(c.upload("Budget.xlsx", b"12", path="2023/q1").status, 201)
        self.assertEqual(c.upload("Other.txt", b"3", path="2024").status, 201)
        # A rename of the folder carries what is below it.
        resp = c.call("POST", "/api/files/move", json={"from": "2023", "to": "Archive 2023"})
        self.assertEqual(resp.status, 200, resp.body)
        self.assertEqual(found(c, "budget"), ["Archive 2023/q1/Budget.xlsx"])
        self.assertEqual(found(c, "2023"), ["Archive 2023"])
        # A copy over an existing folder replaces what was found there.
        resp = c.call("POST", "/api/files/copy", json={"from": "Archive 2023", "to": "2024", "overwrite": True})
        self.assertEqual(resp.status, 201, resp.body)
        self.assertEqual(sorted(found(c, "budget")), ["2024/q1/Budget.xlsx", "Archive 2023/q1/Budget.xlsx"])
        self.assertEqual(found(c, "other"), [])
        self.assertEqual(sorted(found(c, "q1")), ["2024/q1", "Archive 2023/q1"])

    def test_webdav_changes_follow(self):
        _, token, dav = make_user(self.server, "fay")
        c = FileClient(self.server, token)
        self.assertEqual(dav.mkcol("/webdav/Trip").status, 201)
        self.assertEqual(dav.put("/webdav/Trip/Beach%20Day.jpg", b"sand").status, 201)
        self.assertEqual(found(c, "beach"), ["Trip/Beach Day.jpg"])
        self.assertEqual(found(c, "trip"), ["Trip"])

        resp = dav.call("MOVE", "/webdav/Trip", headers={"Destination": self.server.url("/webdav/Holiday")})
        self.assertEqual(resp.status, 201, resp.body)
        self.assertEqual(found(c, "beach"), ["Holiday/Beach Day.jpg"])
        self.assertEqual(found(c, "trip"), [])

        resp = dav.call("COPY", "/webdav/Holiday/Beach%20Day.jpg",
                        headers={"Destination": self.server.url("/webdav/Beach%20Copy.jpg")})
        self.assertEqual(resp.status, 201, resp.body)
        self.assertEqual(sorted(found(c, "beach")), ["Beach Copy.jpg", "Holiday/Beach Day.jpg"])

        self.assertEqual(dav.delete("/webdav/Holiday").status, 204)
        self.assertEqual(found(c, "beach"), ["Beach Copy.jpg"])
        self.assertEqual(found(c, "holiday"), [])


# A server of its own: accounts are made at a limited rate per address.
class SearchSpellingAndCopiesTest(ServerTestCase):
    def test_composed_queries_find_decomposed_names(self):
        _, token, _ = make_user(self.server, "ida")
        c = FileClient(self.server, token)
        # As macOS sends them: each accent a code point of its own.
        nfd, nfc = "Re\u0301sume\u0301 A\u0308rger.txt", "\u00c9t\u00e9 Fran\u00e7ais.txt"
        for name in (nfd, nfc):
            self.assertEqual(c.upload(name, b"x", path="Docs").status, 201)
        cases = [
            ("r\u00e9sum\u00e9", ["Docs/" + nfd]),
            ("\u00c4RGER", ["Docs/" + nfd]),
            ("E\u0301te\u0301", ["Docs/" + nfc]),
            ("franc\u0327ais", ["Docs/" + nfc]),
        ]
        for q, want in cases:
            with self.subTest(q=q):
                self.assertEqual(found(c, q), want)
        # The stored names keep the bytes they came with.
        self.assertEqual(sorted(e["name"] for e in c.list("Docs").json()["entries"]), sorted([nfd, nfc]))

    def test_copies_are_found_as_their_listing_shows_them(self):
        _, token, dav = make_user(self.server, "hal")
        c = FileClient(self.server, token)
        self.assertEqual(c.upload("Plan.txt", b"p" * 7, path="Work/Drafts").status, 201)
        self.assertEqual(c.upload("Memo.txt", b"m" * 3, path="Work").status, 201)
        # The copies' folders are made a second later than their sources.
        time.sleep(1.1)
        resp = c.call("POST", "/api/files/copy", json={"from": "Work", "to": "Work Copy"})
        self.assertEqual(resp.status, 201, resp.body)
        resp = dav.call("COPY", "/webdav/Work", headers={"Destination": self.server.url("/webdav/Work%20Dav")})
        self.assertEqual(resp.status, 201, resp.body)
        for top in ("Work Copy", "Work Dav"):
            with self.subTest(top=top):
                listed = {}
                for folder in (top, top + "/Drafts"):
                    for e in c.list(folder).json()["entries"]:
                        listed[e["path"]] = e
                got = {}
                for q in ("drafts", "plan", "memo"):
                    for e in search(c, q, path=top).json()["entries"]:
                        got[e["path"]] = e
                self.assertEqual(got, listed)


class SearchAfterRestartTest(unittest.TestCase):
    def test_changes_on_the_disk_are_found_after_a_restart(self):
        data = tempfile.mkdtemp(prefix="orventa-search-restart-")
        self.addCleanup(shutil.rmtree, data, True)
        with Server(data_dir=data) as server:
            c = FileClient(server, server.register_and_login("gus"))
            user_id = c.me()["id"]
            self.assertEqual(c.upload("kept.txt", b"1", path="a").status, 201)
            self.assertEqual(c.upload("removed.txt", b"2", path="a").status, 201)
        root = user_dir(server, user_id)
        os.remove(os.path.join(root, "a", "removed.txt"))
        os.makedirs(os.path.join(root, "b", "\u65b0\u6587\u4ef6\u5939"))
        with open(os.path.join(root, "b", "added behind.txt"), "wb") as f:
            f.write(b"hello")

        with Server(data_dir=data) as server:
            c = FileClient(server, server.login("gus", "secret123"))
            wait_found(self, c, "behind", ["b/added behind.txt"])
            self.assertEqual(found(c, "removed"), [])
            self.assertEqual(found(c, "kept"), ["a/kept.txt"])
            self.assertEqual(found(c, "\u6587\u4ef6"), ["b/\u65b0\u6587\u4ef6\u5939"])
            hit = search(c, "behind").json()["entries"][0]
            self.assertEqual((hit["size"], hit["is_dir"]), (5, False))


if __name__ == "__main__":
    unittest.main()
