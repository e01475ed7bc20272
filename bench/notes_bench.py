#!/usr/bin/env python3
"""Notes at scale: listing, search and creation with one user's 100,000 notes.

Three steps, each a subcommand:

  register --url U        registers the bench user on a running server and
                          prints its id;
  seed --db F --user-id N --count C
                          with the server stopped, writes C notes of that
                          user straight into the database (rows, full-text
                          rows and file records for absent files, as the
                          server would keep them; the texts are not written
                          as files, so reading one gives an empty text);
  measure --url U --db F  on the server started again: creation rates
                          through POST /api/notes with 1 and several
                          keep-alive clients (driven by wrk, whose CPU use
                          is small beside the server's; Python clients
                          without it) and their ratio to the goal, then
                          one request at a time from a single
                          connection, the median and the 99th percentile of
                          GET /api/notes (first page, offset half the notes,
                          other orders), GET /api/notes/search for a word in
                          every note beside the same full-text query run by
                          Python's own sqlite3 on the same file (the peer),
                          and substring search (?mode=substring) for terms of
                          three or more characters and for shorter ones.
                          Before all that, while the substring index of the
                          seeded notes is built in the background: how long
                          that takes and substring searches meanwhile. With
                          --pid, the server's CPU time per created note too,
                          during the run and with the background indexing
                          of those notes that follows (the machine may be
                          shared: that figure does not depend on what else
                          runs). The load average is printed beside each
                          creation rate.

Each figure is printed with its goal beside it. Standard library only.
"""

import argparse
import http.client
import json
import os
import random
import sqlite3
import statistics
import sys
import threading
import time
import urllib.parse

VOCABULARY_SIZE = 20000
WORDS_MIN, WORDS_MAX = 200, 400
PASSWORD = "bench-password-1"
# In every note; the vocabulary's words start with a consonant, so never one of them.
EVERY_NOTE_WORD = "everyday"
# Put into some notes, so that substring search has something to find.
EXTRAS = ["我的自托管云盘", "自托管服务", "v2.0", "c++", "self-hosted", "云盘同步", "release-2026"]
EXTRA_RATE = 0.05


def make_vocabulary(rng):
    """Distinct pronounceable words; word i is drawn with weight 1/(i+1)."""
    syllables = [c + v for c in "bcdfghjklmnprstvz" for v in "aeiou"]
    words, seen = [], set()
    while len(words) < VOCABULARY_SIZE:
        w = "".join(rng.choice(syllables) for _ in range(rng.randint(2, 4)))
        if w not in seen and w.upper() not in ("AND", "OR", "NOT", "NEAR"):
            seen.add(w)
            words.append(w)
    return words


class Text:
    def __init__(self, seed=1):
        rng = random.Random(seed)
        self.words = make_vocabulary(rng)
        weights = [1.0 / (i + 1) for i in range(len(self.words))]
        total = 0.0
        self.cumulative = []
        for w in weights:
            total += w
            self.cumulative.append(total)

    def body(self, rng):
        n = rng.randint(WORDS_MIN, WORDS_MAX)
        words = rng.choices(self.words, cum_weights=self.cumulative, k=n)
        words[rng.randrange(n)] = EVERY_NOTE_WORD
        for extra in EXTRAS:
            if rng.random() < EXTRA_RATE:
                words[rng.randrange(n)] = extra
        lines = []
        for i in range(0, n, 12):
            lines.append(" ".join(words[i:i + 12]))
        return "# " + " ".join(words[:3]) + "\n\n" + "\n".join(lines) + "\n"

    def title(self, rng):
        return " ".join(rng.choices(self.words[:2000], k=3))


class Session:
    def __init__(self, host, port, username):
        self.host, self.port, self.username = host, port, username
        self.lock = threading.Lock()
        self._token = None
        self._issued = 0.0

    def _post(self, path, payload):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        try:
            conn.request("POST", path, body=json.dumps(payload).encode(),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def register(self):
        status, data = self._post("/api/auth/register", {
            "username": self.username, "email": self.username + "@example.com", "password": PASSWORD})
        if status not in (200, 201):
            sys.exit("register failed: %d %s" % (status, data[:200]))
        return json.loads(data)["user"]["id"]

    def renew(self):
        with self.lock:
            if self._token and time.monotonic() - self._issued < 5:
                return  # another thread just did
            status, data = self._post("/api/auth/login", {"username": self.username, "password": PASSWORD})
            if status != 200:
                sys.exit("login failed: %d %s" % (status, data[:200]))
            self._token = json.loads(data)["access_token"]
            self._issued = time.monotonic()

    def token(self):
        with self.lock:
            return self._token


class Client:
    """One persistent connection with a bearer token."""

    def __init__(self, host, port, session):
        self.host, self.port, self.session = host, port, session
        self.conn = None

    def request(self, method, path, payload=None):
        body = None if payload is None else json.dumps(payload).encode("utf-8")
        for attempt in range(3):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
            headers = {"Authorization": "Bearer " + self.session.token()}
            if body is not None:
                headers["Content-Type"] = "application/json"
            try:
                self.conn.request(method, path, body=body, headers=headers)
                resp = self.conn.getresponse()
                data = resp.read()
            except (OSError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    raise
                continue
            if resp.status == 401 and attempt < 2:
                # Access tokens live 15 minutes; a long run signs in again.
                self.session.renew()
                continue
            return resp.status, data
        raise RuntimeError("unreachable")


def create_notes(session, host, port, text, start, count, threads):
    """Creates notes start..start+count-1; returns the rate in notes/s."""
    next_index = [start]
    lock = threading.Lock()
    errors = []

    def work(seed):
        rng = random.Random(seed)
        client = Client(host, port, session)
        while True:
            with lock:
                i = next_index[0]
                if i >= start + count or errors:
                    return
                next_index[0] += 1
            status, data = client.request("POST", "/api/notes", {"title": text.title(rng), "body": text.body(rng)})
            if status != 201:
                with lock:
                    errors.append("create %d: %d %s" % (i, status, data[:200]))
                return
            if (i + 1) % 10000 == 0:
                print("  ... %d notes" % (i + 1), file=sys.stderr, flush=True)

    began = time.monotonic()
    pool = [threading.Thread(target=work, args=(start * 1000 + t,)) for t in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    if errors:
        sys.exit(errors[0])
    return count / (time.monotonic() - began)


WRK_SCRIPT = r"""
-- Cycles through prepared creation requests, one list per wrk thread.
local bodies = dofile(os.getenv("NOTES_BODIES"))
local token = os.getenv("NOTES_TOKEN")
local prepared = {}
local next_index = 1
function init(args)
  for i, body in ipairs(bodies) do
    prepared[i] = wrk.format("POST", "/api/notes",
      {["Authorization"] = "Bearer " .. token, ["Content-Type"] = "application/json"}, body)
  end
end
function request()
  local r = prepared[next_index]
  next_index = next_index % #prepared + 1
  return r
end
"""


def create_notes_wrk(session, url, text, seconds, connections, workdir):
    """Creates notes for `seconds` with `connections` keep-alive clients
    driven by wrk (a client light enough not to take the server's CPU on a
    small machine); returns (notes created, rate in notes/s), or None
    without wrk."""
    import shutil
    import subprocess
    if shutil.which("wrk") is None:
        return None
    rng = random.Random(connections)
    bodies = os.path.join(workdir, "bodies.lua")
    with open(bodies, "w", encoding="utf-8") as f:
        f.write("return {\n")
        for _ in range(400):
            payload = json.dumps({"title": text.title(rng), "body": text.body(rng)})
            f.write("[==[%s]==],\n" % payload)
        f.write("}\n")
    script = os.path.join(workdir, "create.lua")
    with open(script, "w", encoding="utf-8") as f:
        f.write(WRK_SCRIPT)
    env = dict(os.environ, NOTES_BODIES=bodies, NOTES_TOKEN=session.token())
    out = subprocess.run(["wrk", "-t%d" % min(2, connections), "-c%d" % connections, "-d%ds" % seconds,
                          "-s", script, url], env=env, check=True, capture_output=True, text=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        sys.exit("wrk saw failed creations:\n" + out)
    for line in out.splitlines():
        if " requests in " in line:
            created = int(line.split()[0])
            took = line.split(" requests in ")[1].split(",")[0]
            secs = float(took[:-2]) / 1000.0 if took.endswith("ms") else float(took[:-1]) * (60 if took.endswith("m") else 1)
            return created, created / secs
    sys.exit("no request count in wrk's output:\n" + out)


def pending_substrings(db_path):
    """Notes whose substring index row the background worker still owes."""
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        return db.execute("SELECT count(*) FROM notes_trigram_pending").fetchone()[0]
    except sqlite3.OperationalError:
        return 0
    finally:
        db.close()


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def percentile(sorted_values, p):
    k = max(0, min(len(sorted_values) - 1, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[k]


def timed(fn, samples):
    """(p50, p99) in milliseconds of samples calls of fn(i), after a warm-up."""
    for i in range(min(10, samples)):
        fn(i)
    times = []
    for i in range(samples):
        began = time.perf_counter()
        fn(i)
        times.append((time.perf_counter() - began) * 1000.0)
    times.sort()
    return statistics.median(times), percentile(times, 99)


def api_timer(client, paths, check=None):
    """A timed call cycling through paths; None when the server refuses them."""
    def call(i):
        path = paths[i % len(paths)]
        status, data = client.request("GET", path)
        if status != 200:
            raise RuntimeError("GET %s: %d %s" % (path, status, data[:200]))
        if check:
            check(json.loads(data))
    return call


def row(name, value, goal):
    print("  %-58s %-28s goal: %s" % (name, value, goal), flush=True)
    # One row of the summary bench/run-all prints (through $BENCH_ROWS).
    rows = os.environ.get("BENCH_ROWS")
    if rows:
        with open(rows, "a", encoding="utf-8") as f:
            f.write("%s\t%s\t%s\n" % (name, value, goal))


USERNAME = "benchnotes"


def seed(db_path, user_id, count):
    """Writes count notes of the user into the database in one transaction."""
    text = Text()
    rng = random.Random(11)
    db = sqlite3.connect(db_path)
    began = time.monotonic()
    with db:
        # As a release without the substring index left it: the start-up
        # that follows builds that index from the full-text rows.
        db.execute("DROP TABLE IF EXISTS notes_trigram")
        for i in range(count):
            stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(1_700_000_000 + i * 7))
            title, body = text.title(rng), text.body(rng)
            cur = db.execute("INSERT INTO notes (user_id, title, path, created_at, updated_at) "
                             "VALUES (?, ?, '', ?, ?)", (user_id, title, stamp, stamp))
            nid = cur.lastrowid
            db.execute("UPDATE notes SET path = ? WHERE id = ?", ("notes/%d/%d.md" % (user_id, nid), nid))
            db.execute("INSERT INTO notes_fts (rowid, title, body, note_id, user_id) VALUES (?, ?, ?, ?, ?)",
                       (nid, title, body, nid, user_id))
            # The record of a note without a file: start-up finds it unchanged.
            db.execute("INSERT INTO note_file_states (note_id, inode, size, mtime_ns) VALUES (?, -1, -1, -1)",
                       (nid,))
            if (i + 1) % 20000 == 0:
                print("  ... %d notes" % (i + 1), file=sys.stderr, flush=True)
    print("seeded %d notes in %.1f s" % (count, time.monotonic() - began), file=sys.stderr)


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def fill_bound(db_path):
    """The background fill's bound, or None once the substring index is complete."""
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        row = db.execute("SELECT below FROM notes_trigram_fill WHERE id = 1").fetchone()
        return row[0] if row else None
    except sqlite3.OperationalError:
        return None  # a release without the background fill
    finally:
        db.close()


def wait_for_fill(args, reader, text):
    """Substring searches while the index is built, then its build time."""
    began = time.monotonic()
    first = fill_bound(args.db)
    times, partial = [], 0
    terms = ["自托管", "v2.0", "self-hosted", "c++", "云盘同步", "release-2026"] + [w[1:5] for w in text.words[300:340]]
    i = 0
    while fill_bound(args.db) is not None:
        path = "/api/notes/search?" + urllib.parse.urlencode({"q": terms[i % len(terms)], "mode": "substring"})
        i += 1
        t0 = time.perf_counter()
        status, data = reader.request("GET", path)
        times.append((time.perf_counter() - t0) * 1000.0)
        if status == 200 and json.loads(data).get("partial"):
            partial += 1
        time.sleep(0.05)
    if first is None:
        row("substring index built in the background", "n/a (none to build)", "(reference)")
        return
    row("substring index built in the background", "%.1f s" % (time.monotonic() - began), "(reference)")
    if times:
        times.sort()
        row("  substring search meanwhile, terms of 3+ characters",
            "p50 %7.2f  p99 %7.2f ms" % (statistics.median(times), percentile(times, 99)), "(reference)")
        row("  of which answered as partial", "%d of %d" % (partial, len(times)), "(reference)")


def measure(args):
    u = urllib.parse.urlsplit(args.url)
    host, port = u.hostname, u.port or 80
    text = Text()
    session = Session(host, port, USERNAME)
    session.renew()
    reader = Client(host, port, session)
    user_id = json.loads(reader.request("GET", "/api/auth/me")[1])["user"]["id"]
    count = sqlite3.connect("file:%s?mode=ro" % args.db, uri=True).execute(
        "SELECT count(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL", (user_id,)).fetchone()[0]

    print("notes of one user: %d" % count)
    wait_for_fill(args, reader, text)

    # The journal the start-up left goes into the database first, so no
    # creation below pays for it.
    sqlite3.connect(args.db).execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
    import tempfile
    workdir = tempfile.mkdtemp(prefix="notes-bench-")
    goal = 2000.0
    rates = {}
    for clients in (1, args.threads):
        print("creating notes with %d client(s) for %d s" % (clients, args.create_seconds), file=sys.stderr, flush=True)
        load = loadavg()
        cpu0 = cpu_seconds(args.pid) if args.pid else None
        made = create_notes_wrk(session, args.url, text, args.create_seconds, clients, workdir)
        if made is None:
            # Without wrk: Python clients, which take much of the CPU themselves.
            n = args.create1 if clients == 1 else args.create8
            made = (n, create_notes(session, host, port, text, 10 ** 6 * clients, n, clients))
        cpu1 = cpu_seconds(args.pid) if args.pid else None
        # The substring index of these notes follows in the background.
        waited = time.monotonic()
        while pending_substrings(args.db) > 0 and time.monotonic() - waited < 120:
            time.sleep(0.05)
        cpu2 = cpu_seconds(args.pid) if args.pid else None
        created, rate = made
        rates[clients] = rate
        label = "create, %d client%s" % (clients, "" if clients == 1 else "s")
        row(label, "%.0f notes/s (%d notes, load %s)" % (rate, created, load),
            ">= 2000 notes/s" if clients > 1 else "(reference)")
        if clients > 1:
            row("  ratio to the goal", "%.2f" % (rate / goal), ">= 1.00")
        if None not in (cpu0, cpu1, cpu2):
            row("  server CPU per created note, during / with background indexing",
                "%.2f / %.2f ms" % ((cpu1 - cpu0) / created * 1000.0, (cpu2 - cpu0) / created * 1000.0),
                "(2 cores: <= 1.00 ms for 2000/s)")
    import shutil
    shutil.rmtree(workdir, ignore_errors=True)

    def listing(path, goal):
        p50, p99 = timed(api_timer(reader, [path]), args.samples)
        row("GET " + path, "p50 %7.2f  p99 %7.2f ms" % (p50, p99), goal)

    half = count // 2
    listing("/api/notes", "p99 < 2 ms")
    listing("/api/notes?offset=%d&limit=100" % half, "p99 < 20 ms")
    listing("/api/notes?sort=created", "p99 < 2 ms")
    listing("/api/notes?sort=title&offset=%d&limit=100" % half, "p99 < 20 ms")

    # A word of every note: the most matches to rank; against the same
    # query run by Python's sqlite3 on the same file.
    q = urllib.parse.urlencode({"q": EVERY_NOTE_WORD})
    # Each ranks every note: fewer samples keep the run short.
    search_samples = max(1, args.samples // 5)
    api50, api99 = timed(api_timer(reader, ["/api/notes/search?" + q]), search_samples)
    peer = sqlite3.connect("file:%s?mode=ro" % args.db, uri=True)
    sql = ("SELECT notes.id, notes.user_id, notes.title, notes.path, notes.created_at, notes.updated_at "
           "FROM notes_fts JOIN notes ON notes.id = notes_fts.note_id "
           "WHERE notes_fts MATCH ? AND notes_fts.user_id = ? AND notes.deleted_at IS NULL "
           "ORDER BY notes_fts.rank LIMIT 30")
    peer50, peer99 = timed(lambda i: peer.execute(sql, (EVERY_NOTE_WORD, user_id)).fetchall(), search_samples)
    row("search a word of every note (API)", "p50 %7.2f  p99 %7.2f ms" % (api50, api99), "<= raw FTS5 query")
    row("  raw FTS5 query, Python sqlite3 (peer)", "p50 %7.2f  p99 %7.2f ms" % (peer50, peer99), "")
    row("  ratio API / peer", "p50 %7.2f  p99 %7.2f" % (api50 / peer50, api99 / peer99), "<= 1.00")

    def substring(terms, goal, label):
        paths = ["/api/notes/search?" + urllib.parse.urlencode({"q": t, "mode": "substring"}) for t in terms]

        def check(answer):
            notes = answer["notes"]
            if notes and "snippet" not in notes[0]:
                raise RuntimeError("no substring mode")
        try:
            p50, p99 = timed(api_timer(reader, paths, check), args.samples)
        except RuntimeError as e:
            row("substring search, " + label, "n/a (%s)" % str(e)[:40], goal)
            return
        row("substring search, " + label, "p50 %7.2f  p99 %7.2f ms" % (p50, p99), goal)

    mid = text.words[300:340]
    substring(["自托管", "v2.0", "self-hosted", "c++", "云盘同步", "release-2026"] + [w[1:5] for w in mid],
              "p99 < 50 ms", "terms of 3+ characters")
    substring(["自托管 v2.0", "self-hosted c++", "%s %s" % (text.words[0], text.words[1])],
              "p99 < 50 ms", "two terms of 3+ characters")
    substring(["云盘", "c+", "v2", "自", "zz"], "p99 < 300 ms", "terms of 1-2 characters")
    substring(["自托管 云", "self-hosted c+"], "p99 < 300 ms", "a long and a short term")


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="step", required=True)
    r = sub.add_parser("register")
    r.add_argument("--url", required=True)
    s = sub.add_parser("seed")
    s.add_argument("--db", required=True)
    s.add_argument("--user-id", type=int, required=True)
    s.add_argument("--count", type=int, default=100000)
    m = sub.add_parser("measure")
    m.add_argument("--url", required=True)
    m.add_argument("--db", required=True, help="the server's database file (read by the peer)")
    m.add_argument("--create-seconds", type=int, default=5, help="how long each creation run lasts (wrk)")
    m.add_argument("--create1", type=int, default=300, help="notes created by one client (without wrk)")
    m.add_argument("--create8", type=int, default=3000, help="notes created by --threads clients (without wrk)")
    m.add_argument("--threads", type=int, default=8)
    m.add_argument("--samples", type=int, default=300)
    m.add_argument("--pid", type=int, default=0, help="the server's process id, for its CPU time")
    args = ap.parse_args()

    if args.step == "register":
        u = urllib.parse.urlsplit(args.url)
        print(Session(u.hostname, u.port or 80, USERNAME).register())
    elif args.step == "seed":
        seed(args.db, args.user_id, args.count)
    else:
        measure(args)


if __name__ == "__main__":
    main()
