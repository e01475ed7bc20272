"""Notes survive a kill during a save and a full disk: a change is all or
nothing across title, text and search, against the real binary."""

import os
import random
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from harness import OwnDataDirTestCase, Server, auth_headers

PASSWORD = "secret123"
# Large enough that writing and indexing it takes a while, so kills land
# at every stage of a save.
PADDING_WORDS = 600_000


def big_text(word):
    return word + " " + ("lorem ipsum dolor " * (PADDING_WORDS // 3)) + " end"


def temporaries(data_dir):
    found = []
    for root, _dirs, files in os.walk(os.path.join(data_dir, "notes")):
        found.extend(os.path.join(root, f) for f in files if f.endswith(".tmp"))
    return found


class NoteClient:
    def __init__(self, server, token):
        self.server = server
        self.token = token

    def call(self, method, path, **kwargs):
        return self.server.request(method, path, headers=auth_headers(self.token), **kwargs)

    def search_ids(self, word):
        resp = self.call("GET", "/api/notes/search?q=" + word)
        assert resp.status == 200, resp
        return [n["id"] for n in resp.json()["notes"]]


class KillDuringSaveTest(OwnDataDirTestCase):
    ATTEMPTS = 12
    data_prefix = "orventa-note-kill-"

    def test_killed_save_keeps_title_text_and_search_of_one_version(self):
        server = self.start()
        server.register_and_login("kim", password=PASSWORD)
        client = NoteClient(server, server.login("kim", PASSWORD))
        resp = client.call("POST", "/api/notes", json={"title": "v0", "body": big_text("version" + words(0))})
        self.assertEqual(resp.status, 201, resp)
        note_id = resp.json()["note"]["id"]

        # How long one save takes, to spread the kills over it.
        started = time.monotonic()
        resp = client.call("PUT", "/api/notes/%d" % note_id, json={"title": "v1", "body": big_text("version" + words(1))})
        self.assertEqual(resp.status, 200, resp)
        save_time = time.monotonic() - started
        current = 1

        rng = random.Random(20240611)
        outcomes = {"old": 0, "new": 0}
        for attempt in range(2, 2 + self.ATTEMPTS):
            with self.subTest(attempt=attempt):
                body = {"title": "v%d" % attempt, "body": big_text("version%s" % words(attempt))}
                done = threading.Event()

                def save():
                    try:
                        client.call("PUT", "/api/notes/%d" % note_id, json=body)
                    except Exception:  # noqa: BLE001 - the connection dies with the server
                        pass
                    finally:
                        done.set()

                worker = threading.Thread(target=save)
                worker.start()
                time.sleep(rng.uniform(0.0, save_time * 1.2))
                server.kill()
                worker.join(60)
                self.assertTrue(done.is_set())

                server = self.start()
                client = NoteClient(server, server.login("kim", PASSWORD))
                resp = client.call("GET", "/api/notes/%d" % note_id)
                self.assertEqual(resp.status, 200, resp)
                note = resp.json()["note"]
                old_word, new_word = "version%s" % words(current), "version%s" % words(attempt)
                if note["title"] == "v%d" % attempt:
                    kept, gone = new_word, old_word
                    outcomes["new"] += 1
                    current = attempt
                else:
                    self.assertEqual(note["title"], "v%d" % current)
                    kept, gone = old_word, new_word
                    outcomes["old"] += 1
                self.assertTrue(note["body"].startswith(kept + " "), note["body"][:60])
                self.assertTrue(note["body"].endswith(" end"))
                self.assertEqual(client.search_ids(kept), [note_id])
                self.assertEqual(client.search_ids(gone), [])
                self.assertEqual(temporaries(self.data_dir), [])
        # Both outcomes should have happened; if timing made it one-sided the
        # checks above still hold for every attempt.
        print("kill outcomes: %s (save took %.2f s)" % (outcomes, save_time))
        server.stop()


class KillAfterAcknowledgementTest(OwnDataDirTestCase):
    """Many clients create notes at once (their writes share commits); the
    server is killed while they are at it, and the files it had not yet
    made durable are then damaged as a power failure could. Every note a
    client heard of is there after the restart, with its title and text,
    and is found."""

    CLIENTS = 8
    KILL_AFTER = 240  # acknowledged notes

    data_prefix = "orventa-note-ack-"

    def test_every_acknowledged_note_survives_a_kill(self):
        server = self.start()
        server.register_and_login("ada", password=PASSWORD)
        token = server.login("ada", PASSWORD)
        acked = {}  # id -> (title, body)
        lock = threading.Lock()
        enough = threading.Event()

        def create(client_no):
            n = 0
            while True:
                word = "acked%s%s" % (words(client_no), words(n))
                # A text of some size, so that a cut file would show.
                body = word + " " + "filler text " * (50 + 40 * (n % 5)) + "end"
                try:
                    resp = server.request("POST", "/api/notes", headers=auth_headers(token),
                                          json={"title": "t " + word, "body": body})
                except Exception:  # noqa: BLE001 - the connection dies with the server
                    return
                if resp.status != 201:
                    return
                with lock:
                    acked[resp.json()["note"]["id"]] = ("t " + word, body, word)
                    if len(acked) >= self.KILL_AFTER:
                        enough.set()
                n += 1

        workers = [threading.Thread(target=create, args=(i,)) for i in range(self.CLIENTS)]
        for w in workers:
            w.start()
        self.assertTrue(enough.wait(120), "too few notes created")
        server.kill()
        for w in workers:
            w.join(60)
        with lock:
            expected = dict(acked)

        # A power failure on top: files whose writes the server had not yet
        # made durable may be missing or cut short on the disk.
        db = sqlite3.connect(os.path.join(self.data_dir, "orventa.db"))
        try:
            unsettled = db.execute("SELECT n.path FROM note_file_states s JOIN notes n ON n.id = s.note_id "
                                   "WHERE s.pending IS NOT NULL").fetchall()
        finally:
            db.close()
        for i, (path,) in enumerate(unsettled):
            full = os.path.join(self.data_dir, path)
            if i % 2 == 0:
                if os.path.exists(full):
                    os.remove(full)
            elif os.path.exists(full):
                with open(full, "r+b") as f:
                    f.truncate(os.path.getsize(full) // 2)
        print("unsettled at the kill: %d of %d acknowledged" % (len(unsettled), len(expected)))

        server = self.start()
        client = NoteClient(server, server.login("ada", PASSWORD))
        for note_id, (title, body, word) in sorted(expected.items()):
            resp = client.call("GET", "/api/notes/%d" % note_id)
            self.assertEqual(resp.status, 200, resp)
            note = resp.json()["note"]
            self.assertEqual((note["title"], note.get("body")), (title, body), note_id)
            self.assertEqual(client.search_ids(word), [note_id])
        self.assertEqual(temporaries(self.data_dir), [])
        server.stop()


def words(n):
    """A search word per version: digits would join the padding's tokens
    differently, so versions are spelled out in letters."""
    return "".join("abcdefghij"[int(d)] for d in str(n))


class FullDiskTest(unittest.TestCase):
    """The data directory is a small tmpfs; needs root to mount it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orventa-note-full-")
        self.data_dir = os.path.join(self.tmp, "data")
        os.mkdir(self.data_dir)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.data_dir],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if mounted.returncode != 0:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.skipTest("cannot mount a tmpfs here (needs root)")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.data_dir])

    def assert_no_space(self, resp):
        self.assertEqual(resp.status, 507, resp)
        self.assertEqual(resp.json(), {"error": "insufficient storage"})
        self.assertNotIn(self.data_dir.encode(), resp.body)

    def fill(self):
        """Takes every free block of the data directory; returns the file."""
        filler = os.path.join(self.data_dir, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        return filler

    def test_failed_writes_change_nothing_and_reads_keep_working(self):
        server = Server(data_dir=self.data_dir)
        server.start()
        self.addCleanup(server.cleanup)
        self.addCleanup(server.kill)
        server.register_and_login("fay", password=PASSWORD)
        client = NoteClient(server, server.login("fay", PASSWORD))
        resp = client.call("POST", "/api/notes", json={"title": "groceries", "body": "apples and pears"})
        self.assertEqual(resp.status, 201, resp)
        note = resp.json()["note"]
        big = "plums " * (8 * 1024 * 1024 // 6)
        resp = client.call("POST", "/api/notes", json={"title": "spare", "body": "for deleting"})
        self.assertEqual(resp.status, 201, resp)
        spare = resp.json()["note"]["id"]

        # Larger than the disk: both fail, nothing changes.
        self.assert_no_space(client.call("POST", "/api/notes", json={"title": "huge", "body": big}))
        self.assert_no_space(client.call("PUT", "/api/notes/%d" % note["id"], json={"title": "renamed", "body": big}))

        def unchanged():
            listed = client.call("GET", "/api/notes")
            self.assertEqual(listed.status, 200, listed)
            self.assertEqual([(n["id"], n["title"], n["path"]) for n in listed.json()["notes"] if n["id"] != spare],
                             [(note["id"], "groceries", note["path"])])
            got = client.call("GET", "/api/notes/%d" % note["id"])
            self.assertEqual(got.status, 200, got)
            self.assertEqual(got.json()["note"]["body"], "apples and pears")
            self.assertEqual(got.json()["note"]["updated_at"], note["updated_at"])
            self.assertEqual(client.search_ids("pears"), [note["id"]])
            self.assertEqual(client.search_ids("plums"), [])
            self.assertEqual(temporaries(self.data_dir), [])

        unchanged()

        # A disk with no room at all: small writes fail the same way, reads work.
        filler = self.fill()
        self.assert_no_space(client.call("POST", "/api/notes", json={"title": "tiny", "body": "figs"}))
        self.assert_no_space(client.call("PUT", "/api/notes/%d" % note["id"], json={"title": "x", "body": "figs"}))
        unchanged()
        deleted = client.call("DELETE", "/api/notes/%d" % spare)
        if deleted.status != 200:  # the database may still find room for a deletion
            self.assert_no_space(deleted)
        unchanged()

        # Room again: everything works.
        os.remove(filler)
        resp = client.call("PUT", "/api/notes/%d" % note["id"], json={"title": "market", "body": "figs and dates"})
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.json()["note"]["title"], "market")
        resp = client.call("POST", "/api/notes", json={"title": "second", "body": "quinces"})
        self.assertEqual(resp.status, 201, resp)
        self.assertEqual(client.search_ids("figs"), [note["id"]])
        self.assertEqual(client.search_ids("pears"), [])
        self.assertEqual(client.search_ids("quinces"), [resp.json()["note"]["id"]])
        server.stop()


if __name__ == "__main__":
    unittest.main()
