"""Substring search over notes that existed before its index: the index is
built after start-up in the background, searches answer correctly while it
is built, and a restart in the middle resumes it. Against the real binary."""

import os
import random
import sqlite3
import time
import unittest
import urllib.parse

from harness import OwnDataDirTestCase, auth_headers

PASSWORD = "secret123"
# Enough text that the fill takes several batches under the sanitizers.
NOTES = 3000
FILL_TIMEOUT = 600.0

# term -> predicate over the note's index: which seeded notes contain it.
# "Self-Hosted" is written in mixed case and searched in lower case; the
# rare term sits in the oldest notes only, the last ones the fill reaches.
TERMS = {
    "自托管": lambda i: i % 7 == 0,
    "self-hosted": lambda i: i % 11 == 0,
    "rare-needle": lambda i: i < 3,
}
QUERIES = ["自托管", "self-hosted", "自托管 self-hosted", "rare-needle", "self-hosted 云"]


def body_of(i, rng):
    words = ["lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit"]
    parts = [rng.choice(words) for _ in range(200)]
    if TERMS["自托管"](i):
        parts.insert(rng.randrange(len(parts)), "我的自托管云盘")
    if TERMS["self-hosted"](i):
        parts.insert(rng.randrange(len(parts)), "Self-Hosted")
    if TERMS["rare-needle"](i):
        parts.insert(rng.randrange(len(parts)), "rare-needle")
    return " ".join(parts)


class IndexFillTest(OwnDataDirTestCase):
    data_prefix = "orventa-index-fill-"

    def setUp(self):
        super().setUp()
        self.db_path = os.path.join(self.data_dir, "orventa.db")

    def seed(self):
        """A user with NOTES notes as a release without the substring index
        left them (plus one deleted note with every term); returns the ids
        of each query's matches, newest first."""
        server = self.start()
        server.register_and_login("filler", password=PASSWORD)
        server.stop()
        rng = random.Random(5)
        db = sqlite3.connect(self.db_path)
        texts = {}
        with db:
            user_id = db.execute("SELECT id FROM users WHERE username = 'filler'").fetchone()[0]
            db.execute("DROP TABLE notes_trigram")
            db.execute("DELETE FROM notes_trigram_fill")
            for i in range(NOTES + 1):
                body = body_of(i, rng) if i < NOTES else "自托管 self-hosted rare-needle 云"
                cur = db.execute("INSERT INTO notes (user_id, title, path, created_at, updated_at) "
                                 "VALUES (?, ?, '', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
                                 (user_id, "note %d" % i))
                nid = cur.lastrowid
                db.execute("UPDATE notes SET path = ? WHERE id = ?", ("notes/%d/%d.md" % (user_id, nid), nid))
                if i == NOTES:
                    db.execute("UPDATE notes SET deleted_at = '2024-01-02T00:00:00Z' WHERE id = ?", (nid,))
                    continue
                db.execute("INSERT INTO notes_fts (rowid, title, body, note_id, user_id) VALUES (?, ?, ?, ?, ?)",
                           (nid, "note %d" % i, body, nid, user_id))
                # A note without a file, as recorded: start-up leaves it alone.
                db.execute("INSERT INTO note_file_states (note_id, inode, size, mtime_ns) VALUES (?, -1, -1, -1)",
                           (nid,))
                texts[nid] = body.lower()
        db.close()
        expected = {}
        for q in QUERIES:
            terms = q.split()
            expected[q] = sorted((nid for nid, t in texts.items() if all(term in t for term in terms)),
                                 reverse=True)
        return expected, len(texts)

    def fill_state(self):
        """(bound of the fill or None when complete, rows in the index)."""
        db = sqlite3.connect("file:%s?mode=ro" % self.db_path, uri=True, timeout=30)
        try:
            row = db.execute("SELECT below FROM notes_trigram_fill WHERE id = 1").fetchone()
            rows = db.execute("SELECT count(*) FROM notes_trigram").fetchone()[0]
            return (row[0] if row else None), rows
        finally:
            db.close()

    def search(self, server, token, q):
        resp = server.request("GET", "/api/notes/search?" + urllib.parse.urlencode({"q": q, "mode": "substring"}),
                              headers=auth_headers(token))
        self.assertEqual(resp.status, 200, resp.body[:300])
        return resp.json()

    def check_answer(self, answer, q, expected):
        """Exactly the complete answer, or one that says it is partial and
        holds only true matches, newest first."""
        ids = [n["id"] for n in answer["notes"]]
        if answer.get("partial") is True:
            # Nothing newer than a returned note is missing: with no note
            # changed meanwhile, the newest matches.
            self.assertLess(len(ids), 30, q)
            self.assertEqual(ids, expected[q][:len(ids)], q)
            return True
        self.assertNotIn("partial", answer)
        self.assertEqual(ids, expected[q][:30], q)
        return False

    def wait_complete(self):
        deadline = time.monotonic() + FILL_TIMEOUT
        while time.monotonic() < deadline:
            bound, rows = self.fill_state()
            if bound is None:
                return rows
            time.sleep(0.2)
        self.fail("the fill did not complete within %.0f s" % FILL_TIMEOUT)

    def test_search_is_correct_during_and_after_the_fill(self):
        expected, live = self.seed()
        server = self.start()
        token = server.login("filler", PASSWORD)
        during = 0
        while True:
            bound_before, _ = self.fill_state()
            for q in QUERIES:
                self.check_answer(self.search(server, token, q), q, expected)
            bound_after, _ = self.fill_state()
            if bound_before is None:
                break
            if bound_after is not None:
                during += 1
            # Searches hold the database while they run: leave the fill room.
            time.sleep(0.3)
        self.assertGreater(during, 0, "every search ran after the fill ended")
        self.assertEqual(self.wait_complete(), live)
        for q in QUERIES:
            self.assertFalse(self.check_answer(self.search(server, token, q), q, expected), q)
        # New notes are found at once, deleted ones never.
        resp = server.request("POST", "/api/notes", headers=auth_headers(token),
                              json={"title": "t", "body": "rare-needle again"})
        self.assertEqual(resp.status, 201)
        new_id = resp.json()["note"]["id"]
        ids = [n["id"] for n in self.search(server, token, "rare-needle")["notes"]]
        self.assertEqual(ids, [new_id] + expected["rare-needle"][:29])
        server.stop()

    def test_a_restart_in_the_middle_resumes(self):
        expected, live = self.seed()
        server = self.start()
        first, _ = self.fill_state()
        self.assertIsNotNone(first)
        deadline = time.monotonic() + FILL_TIMEOUT
        while True:
            bound, rows = self.fill_state()
            self.assertIsNotNone(bound, "the fill ended before it could be interrupted")
            if bound < first:
                break
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        server.kill()
        bound, rows = self.fill_state()
        self.assertIsNotNone(bound)
        self.assertLess(bound, first)
        # Every live note at or above the bound has its row, and no other.
        db = sqlite3.connect("file:%s?mode=ro" % self.db_path, uri=True)
        above = db.execute("SELECT count(*) FROM notes WHERE deleted_at IS NULL AND id >= ?", (bound,)).fetchone()[0]
        db.close()
        self.assertEqual(rows, above)

        server = self.start()
        token = server.login("filler", PASSWORD)
        resumed, _ = self.fill_state()
        self.assertTrue(resumed is None or resumed <= bound, (resumed, bound))
        self.assertEqual(self.wait_complete(), live)
        for q in QUERIES:
            self.assertFalse(self.check_answer(self.search(server, token, q), q, expected), q)
        server.stop()


if __name__ == "__main__":
    unittest.main()
