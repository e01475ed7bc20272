"""Notes through the HTTP API of the real binary."""

import os
import time
import unittest
import urllib.parse

from harness import ServerTestCase, auth_headers

DEFAULT_TITLE = "未命名笔记"


class NotesTestCase(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.alice = cls.server.register_and_login("alice")
        cls.bob = cls.server.register_and_login("bob")

    def call(self, method, path, token, **kwargs):
        return self.request(method, path, headers=auth_headers(token), **kwargs)

    def create(self, token, payload):
        resp = self.call("POST", "/api/notes", token, json=payload)
        self.assertJSON(resp, 201)
        return resp.json()["note"]

    def note_file(self, note):
        return os.path.join(self.server.data_dir, *note["path"].split("/"))

    def read_note_file(self, note):
        with open(self.note_file(note), "rb") as f:
            return f.read()


class AuthAndShapeTest(NotesTestCase):
    def test_every_route_requires_a_token(self):
        for method, path in [("GET", "/api/notes"), ("POST", "/api/notes"), ("GET", "/api/notes/search?q=x"),
                             ("GET", "/api/notes/1"), ("PUT", "/api/notes/1"), ("DELETE", "/api/notes/1")]:
            with self.subTest(method=method, path=path):
                self.assertJSON(self.request(method, path), 401, {"error": "authentication required"})

    def test_create_and_read_back(self):
        text = "# Plan\n\nMilk & <eggs>\r\n第二行\n"
        note = self.create(self.alice, {"title": "Shopping", "body": text, "extra": [1, 2]})
        self.assertEqual(list(note), ["id", "user_id", "title", "path", "body", "created_at", "updated_at"])
        self.assertEqual(note["title"], "Shopping")
        self.assertEqual(note["body"], text)
        self.assertEqual(note["path"], "notes/%d/%d.md" % (note["user_id"], note["id"]))
        self.assertEqual(note["created_at"], note["updated_at"])
        self.assertRegex(note["created_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(self.read_note_file(note), text.encode("utf-8"))

        resp = self.call("GET", "/api/notes/%d" % note["id"], self.alice)
        self.assertJSON(resp, 200, {"note": note})

    def test_create_defaults(self):
        note = self.create(self.alice, {})
        self.assertEqual(note["title"], DEFAULT_TITLE)
        self.assertNotIn("body", note)
        self.assertEqual(self.read_note_file(note), b"")
        got = self.call("GET", "/api/notes/%d" % note["id"], self.alice).json()["note"]
        self.assertNotIn("body", got)
        self.assertNotIn("deleted_at", got)

        spaces = self.create(self.alice, {"title": "   ", "body": "x"})
        self.assertEqual(spaces["title"], "   ")
        # Member names match without regard to case.
        mixed = self.create(self.alice, {"TITLE": "Loud", "Body": "quiet"})
        self.assertEqual((mixed["title"], mixed["body"]), ("Loud", "quiet"))

    def test_bad_bodies(self):
        self.assertJSON(self.call("POST", "/api/notes", self.alice, body=b""), 400, {"error": "EOF"})
        for body in [b"{", b"not json", b'{"title": 5}', b"[1,2]"]:
            with self.subTest(body=body):
                resp = self.call("POST", "/api/notes", self.alice, body=body)
                self.assertJSON(resp, 400)
                self.assertTrue(resp.json()["error"])
        before = self.call("GET", "/api/notes?limit=200", self.alice).json()["notes"]
        self.assertFalse(any(n["title"] == "5" for n in before))

    def test_large_note_round_trips(self):
        text = ("Eine Zeile mit Umlauten äöü, 漢字 und <html> & \"quotes\"\n" * 100000)
        self.assertGreater(len(text.encode("utf-8")), 5 << 20)
        note = self.create(self.alice, {"title": "big", "body": text})
        self.assertEqual(note["body"], text)
        self.assertEqual(self.read_note_file(note), text.encode("utf-8"))
        got = self.call("GET", "/api/notes/%d" % note["id"], self.alice).json()["note"]
        self.assertEqual(got["body"], text)


class IdsTest(NotesTestCase):
    def test_id_forms(self):
        note = self.create(self.alice, {"title": "ids", "body": "b"})
        nid = note["id"]
        for raw in ["+%d" % nid, "000%d" % nid]:
            with self.subTest(id=raw):
                resp = self.call("GET", "/api/notes/%s" % raw, self.alice)
                self.assertJSON(resp, 200)
                self.assertEqual(resp.json()["note"]["id"], nid)
        for raw in ["abc", "1.5", "0x10", "%20" + str(nid), "99999999999999999999", "-99999999999999999999",
                    "--1", "+-1", "1e3", "%2B"]:
            for method in ["GET", "PUT", "DELETE"]:
                with self.subTest(id=raw, method=method):
                    resp = self.call(method, "/api/notes/%s" % raw, self.alice, body=b"not json at all")
                    self.assertJSON(resp, 400, {"error": "invalid note id"})
        for raw in ["0", "-1", "9223372036854775807", "-9223372036854775808", "123456789"]:
            with self.subTest(id=raw):
                self.assertJSON(self.call("GET", "/api/notes/%s" % raw, self.alice), 404, {"error": "note not found"})
        # The note is unchanged by all of that.
        self.assertEqual(self.call("GET", "/api/notes/%d" % nid, self.alice).json()["note"]["body"], "b")


class UpdateDeleteTest(NotesTestCase):
    def test_update(self):
        note = self.create(self.alice, {"title": "before", "body": "old text"})
        path = "/api/notes/%d" % note["id"]
        resp = self.call("PUT", path, self.alice, json={"title": "after", "body": "new text"})
        self.assertJSON(resp, 200)
        got = resp.json()["note"]
        self.assertEqual((got["id"], got["title"], got["body"], got["path"], got["created_at"]),
                         (note["id"], "after", "new text", note["path"], note["created_at"]))
        self.assertEqual(self.read_note_file(note), b"new text")

        # An empty title stays empty; a missing body empties the file.
        resp = self.call("PUT", path, self.alice, json={"title": ""})
        self.assertJSON(resp, 200)
        got = resp.json()["note"]
        self.assertEqual(got["title"], "")
        self.assertNotIn("body", got)
        self.assertEqual(self.read_note_file(note), b"")
        # No temporary files are left beside the note.
        leftovers = [n for n in os.listdir(os.path.dirname(self.note_file(note))) if not n.endswith(".md")]
        self.assertEqual(leftovers, [])

    def test_update_bad_body_changes_nothing(self):
        note = self.create(self.alice, {"title": "keep", "body": "keep text"})
        path = "/api/notes/%d" % note["id"]
        self.assertJSON(self.call("PUT", path, self.alice, body=b""), 400, {"error": "EOF"})
        resp = self.call("PUT", path, self.alice, body=b'{"title": ')
        self.assertJSON(resp, 400)
        got = self.call("GET", path, self.alice).json()["note"]
        self.assertEqual((got["title"], got["body"], got["updated_at"]), ("keep", "keep text", note["updated_at"]))

    def test_delete(self):
        note = self.create(self.alice, {"title": "temporary", "body": "vanishingword"})
        path = "/api/notes/%d" % note["id"]
        self.assertJSON(self.call("DELETE", path, self.alice), 200, {"status": "ok"})
        self.assertJSON(self.call("GET", path, self.alice), 404, {"error": "note not found"})
        self.assertJSON(self.call("PUT", path, self.alice, json={"title": "x"}), 404, {"error": "note not found"})
        self.assertJSON(self.call("DELETE", path, self.alice), 404, {"error": "note not found"})
        listed = self.call("GET", "/api/notes?limit=200", self.alice).json()["notes"]
        self.assertNotIn(note["id"], [n["id"] for n in listed])
        found = self.call("GET", "/api/notes/search?q=vanishingword", self.alice).json()
        self.assertEqual(found, {"notes": [], "query": "vanishingword"})
        # Soft delete: the file stays.
        self.assertEqual(self.read_note_file(note), b"vanishingword")


class IsolationTest(NotesTestCase):
    def test_other_users_notes_look_unknown(self):
        note = self.create(self.alice, {"title": "alice only", "body": "confidentialword"})
        mine = "/api/notes/%d" % note["id"]
        unknown = "/api/notes/%d" % (note["id"] + 100000)
        for method, kwargs in [("GET", {}), ("PUT", {"json": {"title": "stolen", "body": "x"}}), ("DELETE", {})]:
            for path in [mine, unknown]:
                with self.subTest(method=method, path=path):
                    self.assertJSON(self.call(method, path, self.bob, **kwargs), 404, {"error": "note not found"})
        self.assertNotIn(note["id"], [n["id"] for n in self.call("GET", "/api/notes?limit=200", self.bob).json()["notes"]])
        self.assertJSON(self.call("GET", "/api/notes/search?q=confidentialword", self.bob), 200,
                        {"notes": [], "query": "confidentialword"})
        got = self.call("GET", mine, self.alice).json()["note"]
        self.assertEqual((got["title"], got["body"]), ("alice only", "confidentialword"))

    def test_query_cannot_choose_the_owner(self):
        note = self.create(self.alice, {"title": "a", "body": "b"})
        resp = self.call("GET", "/api/notes/%d?user_id=%d" % (note["id"], note["user_id"]), self.bob)
        self.assertJSON(resp, 404)
        bobs = self.create(self.bob, {"title": "b", "body": "c", "user_id": note["user_id"]})
        self.assertNotEqual(bobs["user_id"], note["user_id"])


class ListTest(NotesTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.carol = cls.server.register_and_login("carol")
        cls.ids = []
        for i in range(60):
            resp = cls.server.request("POST", "/api/notes", headers=auth_headers(cls.carol),
                                      json={"title": "n%d" % i, "body": "text %d" % i})
            assert resp.status == 201, resp
            cls.ids.append(resp.json()["note"]["id"])

    def list(self, query=""):
        resp = self.call("GET", "/api/notes" + query, self.carol)
        self.assertJSON(resp, 200)
        return resp.json()["notes"]

    def test_empty_list(self):
        token = self.server.register_and_login("dave")
        resp = self.call("GET", "/api/notes", token)
        self.assertJSON(resp, 200, {"notes": []})
        self.assertEqual(resp.body, b'{"notes":[]}')

    def test_limit_and_offset(self):
        # In a query "+" is a space, so "limit=+7" is " 7", not a number.
        cases = [("", 50), ("?limit=abc", 50), ("?limit=500", 50), ("?limit=0", 50), ("?limit=-5", 50),
                 ("?limit=", 50), ("?limit=99999999999999999999", 50), ("?limit=200", 60), ("?limit=1", 1),
                 ("?limit=%2B7", 7), ("?limit=+7", 50), ("?limit=7&offset=55", 5), ("?offset=-1", 50), ("?offset=xyz", 50),
                 ("?limit=200&offset=99999999999999999999", 0), ("?limit=200&offset=-99999999999999999999", 60)]
        for query, want in cases:
            with self.subTest(query=query):
                notes = self.list(query)
                self.assertEqual(len(notes), want)
                for n in notes:
                    self.assertNotIn("body", n)
                    self.assertEqual(n["user_id"], notes[0]["user_id"])

    def test_most_recently_changed_first(self):
        notes = self.list("?limit=200")
        stamps = [n["updated_at"] for n in notes]
        self.assertEqual(stamps, sorted(stamps, reverse=True))
        self.assertEqual(set(n["id"] for n in notes), set(self.ids))
        time.sleep(1.1)
        oldest = self.ids[0]
        resp = self.call("PUT", "/api/notes/%d" % oldest, self.carol, json={"title": "bumped", "body": "x"})
        self.assertJSON(resp, 200)
        first = self.list("?limit=1")[0]
        self.assertEqual((first["id"], first["title"]), (oldest, "bumped"))


class SearchTest(NotesTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for title, body in [("Trip", "Visit Kyoto in spring; 京都旅行"), ("Bread", "flour water salt")]:
            resp = cls.server.request("POST", "/api/notes", headers=auth_headers(cls.alice),
                                      json={"title": title, "body": body})
            assert resp.status == 201, resp

    def search(self, q, token=None):
        return self.call("GET", "/api/notes/search?" + urllib.parse.urlencode({"q": q}), token or self.alice)

    def test_q_required(self):
        for path in ["/api/notes/search", "/api/notes/search?q=", "/api/notes/search?other=1"]:
            with self.subTest(path=path):
                self.assertJSON(self.call("GET", path, self.alice), 400, {"error": "query parameter q is required"})

    def test_finds_and_echoes_query(self):
        cases = [("kyoto", ["Trip"]), ("SPRING kyoto", ["Trip"]), ("  \"kyoto\"  ", ["Trip"]),
                 ("(flour):*", ["Bread"]), ("京都旅行", ["Trip"]), ("kyoto flour", []), ("kyoto OR flour", ["Trip", "Bread"]),
                 ("   ", []), ("\"*():", []), ("bread", ["Bread"])]
        for q, titles in cases:
            with self.subTest(q=q):
                resp = self.search(q)
                self.assertJSON(resp, 200)
                body = resp.json()
                self.assertEqual(list(body), ["notes", "query"])
                self.assertEqual(body["query"], q)
                self.assertEqual(sorted(n["title"] for n in body["notes"]), sorted(titles))
                for n in body["notes"]:
                    self.assertNotIn("body", n)

    def test_leftover_syntax_is_a_server_error(self):
        for q, message in [("kyoto.", "syntax error"), ("it's", "syntax error"), ("a-b", "no such column")]:
            with self.subTest(q=q):
                resp = self.search(q)
                self.assertJSON(resp, 500)
                self.assertIn(message, resp.json()["error"])

    def test_search_follows_changes(self):
        note = self.create(self.alice, {"title": "t", "body": "ephemeralword here"})
        self.assertEqual([n["id"] for n in self.search("ephemeralword").json()["notes"]], [note["id"]])
        self.call("PUT", "/api/notes/%d" % note["id"], self.alice, json={"title": "t", "body": "gone"})
        self.assertEqual(self.search("ephemeralword").json()["notes"], [])
        self.assertEqual([n["id"] for n in self.search("gone").json()["notes"]], [note["id"]])


if __name__ == "__main__":
    unittest.main()
