"""Notes: saving against the loaded version, substring search, list orders."""

import time
import unittest
import urllib.parse

from harness import ServerTestCase, auth_headers


class EditingTestCase(ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.alice = cls.server.register_and_login("alice")
        cls.bob = cls.server.register_and_login("bob")

    def call(self, method, path, token, **kwargs):
        return self.request(method, path, headers=auth_headers(token), **kwargs)

    def create(self, token, title, body):
        resp = self.call("POST", "/api/notes", token, json={"title": title, "body": body})
        self.assertJSON(resp, 201)
        return resp.json()["note"]

    def get(self, token, nid):
        resp = self.call("GET", "/api/notes/%d" % nid, token)
        self.assertJSON(resp, 200)
        return resp.json()["note"]


class StaleSaveTest(EditingTestCase):
    def wait_next_second(self, stamp):
        # Times have whole seconds: a change in the same second as the
        # loaded version would carry the same updated_at.
        while time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()) <= stamp:
            time.sleep(0.05)

    def test_save_against_an_older_version_is_refused_and_writes_nothing(self):
        note = self.create(self.alice, "draft", "first")
        loaded = note["updated_at"]
        self.wait_next_second(loaded)
        other = self.call("PUT", "/api/notes/%d" % note["id"], self.alice,
                          json={"title": "theirs", "body": "their text", "base_updated_at": loaded})
        self.assertJSON(other, 200)
        current = other.json()["note"]
        self.assertNotEqual(current["updated_at"], loaded)

        stale = self.call("PUT", "/api/notes/%d" % note["id"], self.alice,
                          json={"title": "mine", "body": "my text", "base_updated_at": loaded})
        self.assertJSON(stale, 409, {"error": "note changed since it was loaded"})
        self.assertEqual(self.get(self.alice, note["id"]), current)
        found = self.call("GET", "/api/notes/search?q=my", self.alice).json()["notes"]
        self.assertEqual(found, [])

        # Against the current version it goes through.
        fresh = self.call("PUT", "/api/notes/%d" % note["id"], self.alice,
                          json={"title": "mine", "body": "my text", "base_updated_at": current["updated_at"]})
        self.assertJSON(fresh, 200)
        self.assertEqual(fresh.json()["note"]["body"], "my text")

    def test_without_the_member_the_last_save_wins_as_before(self):
        note = self.create(self.alice, "plain", "one")
        resp = self.call("PUT", "/api/notes/%d" % note["id"], self.alice, json={"title": "two", "body": "2"})
        self.assertJSON(resp, 200)
        got = resp.json()["note"]
        self.assertEqual(list(got), ["id", "user_id", "title", "path", "body", "created_at", "updated_at"])
        self.assertEqual((got["title"], got["body"]), ("two", "2"))
        # null counts as absent.
        resp = self.call("PUT", "/api/notes/%d" % note["id"], self.alice,
                         json={"title": "three", "body": "3", "base_updated_at": None})
        self.assertJSON(resp, 200)
        self.assertEqual(resp.json()["note"]["title"], "three")

    def test_errors(self):
        note = self.create(self.alice, "t", "b")
        path = "/api/notes/%d" % note["id"]
        cases = [
            ("not a time", path, self.alice, "yesterday", 400, {"error": "invalid base_updated_at"}),
            ("other user's note", path, self.bob, note["updated_at"], 404, {"error": "note not found"}),
            ("unknown note", "/api/notes/987654", self.alice, note["updated_at"], 404, {"error": "note not found"}),
        ]
        for name, p, token, base, status, body in cases:
            with self.subTest(name):
                resp = self.call("PUT", p, token, json={"title": "x", "body": "y", "base_updated_at": base})
                self.assertJSON(resp, status, body)
        resp = self.call("PUT", path, self.alice, json={"title": "x", "base_updated_at": 5})
        self.assertJSON(resp, 400)
        self.assertEqual(self.get(self.alice, note["id"])["title"], "t")


class RevisionTest(EditingTestCase):
    """Saves made on condition of the ETag (the note's revision) loaded."""

    def load(self, nid):
        resp = self.call("GET", "/api/notes/%d" % nid, self.alice)
        self.assertJSON(resp, 200)
        return resp.json()["note"], resp.header("ETag")

    def put(self, nid, title, etag=None, body="text", **members):
        headers = auth_headers(self.alice)
        if etag is not None:
            headers["If-Match"] = etag
        return self.request("PUT", "/api/notes/%d" % nid, headers=headers,
                            json=dict({"title": title, "body": body}, **members))

    def test_stale_save_within_the_same_second_is_refused(self):
        # Two devices load the note; one saves, then the other, both in the
        # second the note was loaded at, so updated_at cannot tell them apart.
        for _ in range(5):
            note = self.create(self.alice, "shared", "start")
            loaded, tag = self.load(note["id"])
            mine = self.put(note["id"], "other device", tag, body="their text")
            self.assertJSON(mine, 200)
            theirs = mine.json()["note"]
            if theirs["updated_at"] == loaded["updated_at"]:
                break
        else:
            self.skipTest("the clock's second turned over between the saves every time")
        self.assertNotEqual(mine.header("ETag"), tag)

        stale = self.put(note["id"], "this device", tag, body="my text",
                         base_updated_at=loaded["updated_at"])
        self.assertJSON(stale, 412, {"error": "note changed since it was loaded"})
        self.assertIsNone(stale.header("ETag"))
        current, current_tag = self.load(note["id"])
        self.assertEqual(current, theirs)
        self.assertEqual(current_tag, mine.header("ETag"))

        # Against the version it now has, the save lands.
        fresh = self.put(note["id"], "this device", current_tag, body="my text")
        self.assertJSON(fresh, 200)
        self.assertEqual(fresh.json()["note"]["body"], "my text")
        self.assertEqual(self.load(note["id"])[1], fresh.header("ETag"))

    def test_if_match_forms(self):
        note = self.create(self.alice, "forms", "x")
        _, tag = self.load(note["id"])
        self.assertRegex(tag, r'^"[0-9]+"$')
        cases = [
            ("any version", "*", True),
            ("one of several", '"no-such", TAG', True),
            ("the current one", "TAG", True),
            ("weak tags never match", "W/TAG", False),
            ("an unknown tag", '"999999"', False),
            ("not a tag", "garbage", False),
        ]
        for name, header, lands in cases:
            with self.subTest(name):
                _, tag = self.load(note["id"])
                resp = self.put(note["id"], name, header.replace("TAG", tag))
                self.assertJSON(resp, 200 if lands else 412)
                self.assertEqual(self.load(note["id"])[0]["title"] == name, lands)

    def test_precondition_order(self):
        note = self.create(self.alice, "order", "x")
        loaded, tag = self.load(note["id"])
        # A missing note is not found whatever the condition.
        self.assertJSON(self.put(987654, "x", tag), 404, {"error": "note not found"})
        # The time condition still applies beside a matching tag.
        self.assertJSON(self.put(note["id"], "x", tag, base_updated_at="2000-01-01T00:00:00Z"), 409,
                        {"error": "note changed since it was loaded"})
        # A deleted note loses its version: a save on its old tag finds nothing.
        self.assertJSON(self.call("DELETE", "/api/notes/%d" % note["id"], self.alice), 200)
        self.assertJSON(self.put(note["id"], "x", tag), 404, {"error": "note not found"})


class SubstringSearchTest(EditingTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        notes = [
            ("cloud", "我的自托管云盘，数据在自己手里"),
            ("Release notes", "Upgrade to v2.0 before Friday; v2.1 follows."),
            ("C++ tips", "Prefer RAII in c++ code."),
            ("Self-Hosted", "A self-hosted server at home."),
            ("quotes", 'He said "hi" & <left> 100% done_now'),
        ]
        cls.ids = {}
        for title, body in notes:
            resp = cls.server.request("POST", "/api/notes", headers=auth_headers(cls.alice),
                                      json={"title": title, "body": body})
            cls.ids[title] = resp.json()["note"]["id"]
        # Another user's note that matches everything asked below.
        cls.server.request("POST", "/api/notes", headers=auth_headers(cls.bob),
                           json={"title": "bob", "body": "自托管 v2.0 c++ self-hosted 云 v2 % hi"})

    def search(self, q, mode="substring", token=None):
        params = {"q": q}
        if mode is not None:
            params["mode"] = mode
        return self.call("GET", "/api/notes/search?" + urllib.parse.urlencode(params), token or self.alice)

    def found(self, q):
        resp = self.search(q)
        self.assertJSON(resp, 200)
        self.assertEqual(resp.json()["query"], q)
        return resp.json()["notes"]

    def test_terms_match_as_literal_substrings(self):
        cases = [
            ("自托管", ["cloud"]),
            ("托管云盘", ["cloud"]),
            ("v2.0", ["Release notes"]),
            ("V2.0", ["Release notes"]),
            ("c++", ["C++ tips"]),
            ("self-hosted", ["Self-Hosted"]),
            ("SELF-HOSTED", ["Self-Hosted"]),
            ('"hi"', ["quotes"]),
            ("100%", ["quotes"]),
            ("done_now", ["quotes"]),
            ("<left>", ["quotes"]),
            ("v2.0 friday", ["Release notes"]),
            ("v2.0 c++", []),
            ("notes upgrade", ["Release notes"]),  # title and text together
            ("v3.0", []),
            ("ele", ["Release notes"]),
        ]
        for q, titles in cases:
            with self.subTest(q=q):
                notes = self.found(q)
                self.assertEqual(sorted(n["title"] for n in notes), sorted(titles))

    def test_short_terms(self):
        cases = [
            ("云", ["cloud"]),
            ("云盘", ["cloud"]),
            ("v2", ["Release notes"]),
            ("c+", ["C++ tips"]),
            ("%", ["quotes"]),
            ("_", ["quotes"]),
            ("自托管 云", ["cloud"]),
            ("v2.0 v2", ["Release notes"]),
            ("v2.0 c+", []),
            ("zq", []),
        ]
        for q, titles in cases:
            with self.subTest(q=q):
                notes = self.found(q)
                self.assertEqual(sorted(n["title"] for n in notes), sorted(titles))

    def test_results_carry_a_marked_snippet(self):
        notes = self.found("自托管")
        self.assertEqual(len(notes), 1)
        note = notes[0]
        self.assertEqual(list(note), ["id", "user_id", "title", "path", "created_at", "updated_at", "snippet"])
        self.assertIn("<mark>自托管</mark>", note["snippet"])
        self.assertEqual(note["snippet"].replace("<mark>", "").replace("</mark>", ""), "我的自托管云盘，数据在自己手里")

        snippet = self.found("v2 FRIDAY")[0]["snippet"]
        self.assertIn("<mark>v2</mark>.0", snippet)
        self.assertIn("<mark>Friday</mark>", snippet)
        # The note's own markup is escaped; only the marks are tags.
        snippet = self.found("left")[0]["snippet"]
        self.assertIn("&lt;<mark>left</mark>&gt;", snippet)
        self.assertIn("&quot;hi&quot; &amp;", snippet)

    def test_without_mode_the_search_is_as_before(self):
        resp = self.search("self-hosted", mode=None)
        self.assertJSON(resp, 500)
        resp = self.search("自托管", mode=None)
        self.assertJSON(resp, 200, {"notes": [], "query": "自托管"})
        resp = self.search("RAII", mode=None)
        self.assertJSON(resp, 200)
        notes = resp.json()["notes"]
        self.assertEqual([n["title"] for n in notes], ["C++ tips"])
        self.assertNotIn("snippet", notes[0])
        # Another mode is no mode.
        resp = self.search("自托管", mode="exact")
        self.assertJSON(resp, 200, {"notes": [], "query": "自托管"})

    def test_changes_and_deletions_follow(self):
        note = self.create(self.alice, "moving", "alpha-7 text")
        self.assertEqual([n["id"] for n in self.found("alpha-7")], [note["id"]])
        self.assertJSON(self.call("PUT", "/api/notes/%d" % note["id"], self.alice,
                                  json={"title": "moving", "body": "beta-8 text"}), 200)
        self.assertEqual(self.found("alpha-7"), [])
        self.assertEqual([n["id"] for n in self.found("beta-8")], [note["id"]])
        self.assertJSON(self.call("DELETE", "/api/notes/%d" % note["id"], self.alice), 200)
        self.assertEqual(self.found("beta-8"), [])
        self.assertNotIn(note["id"], [n["id"] for n in self.found("be")])

    def test_query_errors(self):
        self.assertJSON(self.search(""), 400, {"error": "query parameter q is required"})
        self.assertJSON(self.search("   "), 200, {"notes": [], "query": "   "})
        many = " ".join("t%d" % i for i in range(17))
        self.assertJSON(self.search(many), 400, {"error": "too many search terms"})
        self.assertJSON(self.search(" ".join("t%d" % i for i in range(16))), 200, {"notes": [],
                        "query": " ".join("t%d" % i for i in range(16))})


class ListOrderTest(EditingTestCase):
    def test_sort_orders(self):
        token = self.server.register_and_login("carol")
        made = [self.create(token, title, "x") for title in ["banana", "Apple", "cherry"]]
        # A change moves the oldest note to the front of the default order.
        time.sleep(1.1)
        self.assertJSON(self.call("PUT", "/api/notes/%d" % made[0]["id"], token,
                                  json={"title": "banana", "body": "y"}), 200)

        def titles(query):
            resp = self.call("GET", "/api/notes" + query, token)
            self.assertJSON(resp, 200)
            return [n["title"] for n in resp.json()["notes"]]

        self.assertEqual(titles("")[0], "banana")
        self.assertEqual(titles("?sort=updated")[0], "banana")
        self.assertEqual(titles("?sort=created"), ["cherry", "Apple", "banana"])
        self.assertEqual(titles("?sort=title"), ["Apple", "banana", "cherry"])
        self.assertEqual(titles("?sort=title&limit=1&offset=1"), ["banana"])
        self.assertEqual(titles("?sort=nonsense"), titles(""))


if __name__ == "__main__":
    unittest.main()
