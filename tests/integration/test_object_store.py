"""The object store after a crash and under load: the uploads a killed
server left behind are aborted at its next start, and concurrent large
uploads stay within one bound on the server's memory."""

import http.client
import os
import threading
import time
import unittest
import uuid

from harness import DEFAULT_SANITIZER_ENV, ON_S3, OwnDataDirTestCase, Server
from s3_util import S3
from webdav_util import DAV, basic, make_user, multistatus

MiB = 1 << 20
# What all part buffers of the server may hold together.
UPLOAD_BUDGET = 48 * MiB


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def put(server, path, user, password, chunks, length):
    """A WebDAV PUT whose body is sent chunk by chunk; the answer's status,
    or None when the connection ended first."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=300)
    try:
        conn.putrequest("PUT", path)
        conn.putheader("Authorization", basic(user, password))
        conn.putheader("Content-Length", str(length))
        conn.endheaders()
        for c in chunks:
            conn.send(c)
        return conn.getresponse().status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


@unittest.skipUnless(ON_S3, "needs an object store (tests/integration/run_on_s3)")
class ObjectStoreTest(OwnDataDirTestCase):

    def test_uploads_a_killed_server_left_are_aborted_at_the_next_start(self):
        server = self.start()
        make_user(server, "crash", password="crash-pass")
        env = server.environment()
        s3 = S3.from_env(env)
        ours = env["ORVENTA_S3_PREFIX"] + "/"
        # A PUT of several parts, its body stalled after the first parts,
        # until the store holds them; then the server is killed.
        stall = threading.Event()

        def body():
            chunk = os.urandom(MiB)
            for _ in range(20):
                yield chunk
            stall.wait(120)

        sender = threading.Thread(target=put, args=(server, "/webdav/big.bin", "crash", "crash-pass", body(),
                                                    64 * MiB))
        sender.start()
        self.addCleanup(sender.join)
        self.addCleanup(stall.set)
        deadline = time.monotonic() + 120
        while not s3.uploads(ours) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(s3.uploads(ours)), 1)
        server.kill()
        stall.set()
        # Another server's upload (another prefix) is not this one's to end.
        other = "other-%s/1/x.bin" % uuid.uuid4().hex
        other_id = s3.start_upload(other)
        self.addCleanup(s3.abort_upload, other, other_id)
        # Begun before the next start, on the store's clock of whole seconds.
        time.sleep(1.1)

        again = self.start()
        self.assertEqual(s3.uploads(ours), [])
        self.assertEqual(s3.uploads(other), [(other, other_id)])
        self.assertIn("storage: uploads left by an earlier run aborted: 1", again.log_lines())
        self.assertIsNone(s3.get(ours + "big.bin"))
        # Nothing left: the next start has nothing to say.
        again.stop()
        third = self.start()
        self.assertFalse([line for line in third.log_lines() if "earlier run" in line])

    def test_folder_copy_a_kill_cut_short_leaves_no_half_copy(self):
        server = self.start()
        user_id, token, _ = make_user(server, "copier", password="copier-pass")
        env = server.environment()
        s3 = S3.from_env(env)
        top = "%s/%d/" % (env["ORVENTA_S3_PREFIX"], user_id)
        files = 150
        # Made in the store directly: the server lists what is there.
        s3.put(top + "src/", b"")
        for i in range(files):
            s3.put(top + "src/f%03d.txt" % i, b"x" * 10)
        whole = len(s3.keys(top + "src/"))  # the files and the folder's marker

        def copy():
            try:
                server.request("POST", "/api/files/copy", json={"from": "src", "to": "dup"},
                               headers={"Authorization": "Bearer " + token})
            except Exception:  # the server is killed under it
                pass

        sender = threading.Thread(target=copy)
        sender.start()
        self.addCleanup(sender.join)
        deadline = time.monotonic() + 60
        while not s3.keys(top + "dup/", limit=1) and time.monotonic() < deadline:
            time.sleep(0.02)
        server.kill()
        cut = len(s3.keys(top + "dup/"))
        self.assertGreater(cut, 0)

        self.start()
        left = s3.keys(top + "dup/")
        # Removed when the kill came part way; one whose objects were all
        # there may have ended as well.
        self.assertIn(len(left), (0, whole) if cut == whole else (0,), "cut at %d of %d" % (cut, whole))
        self.assertEqual(len(s3.keys(top + "src/")), whole)

    def test_copies_and_moves_keep_the_files_times(self):
        server = self.start()
        _, token, dav = make_user(server, "keeper", password="keeper-pass")
        auth = {"Authorization": "Bearer " + token}
        for path in ["src/a.txt", "src/sub/b.txt", "f.txt"]:
            if "/" in path:
                dav.mkcol("/webdav/" + path.rpartition("/")[0])
            self.assertIn(dav.put("/webdav/" + path, path.encode()).status, (201, 204), path)
        # The store's clock counts whole seconds: a copy made now would get
        # another second than its source.
        time.sleep(1.1)
        for route, src, dst in [("copy", "f.txt", "f-copy.txt"), ("copy", "src", "api-copy"),
                                ("move", "f-copy.txt", "src/moved.txt")]:
            resp = server.request("POST", "/api/files/" + route, json={"from": src, "to": dst}, headers=auth)
            self.assertLess(resp.status, 300, (route, src, dst, resp.body))
        self.assertEqual(dav.call("COPY", "/webdav/src", headers={"Destination": server.url("/webdav/dav-copy")}).status,
                         201)

        def listed(folder):
            resp = server.request("GET", "/api/files/list?path=" + folder, headers=auth)
            return {e["name"]: e["mod_time"] for e in resp.json()["entries"] if not e["is_dir"]}

        def dav_times(path):
            """(getlastmodified, getetag) of a file by Depth 0, and the same
            from its folder's Depth 1."""
            props = {}
            folder = "/webdav/" + path.rpartition("/")[0]
            for target, depth in [("/webdav/" + path, "0"), (folder + ("/" if folder != "/webdav/" else ""), "1")]:
                found, _ = multistatus(dav.propfind(target, depth=depth))
                for href, p in found.items():
                    if href.rstrip("/").endswith("/" + path):
                        props[depth] = (p[DAV + "getlastmodified"].text, p[DAV + "getetag"].text)
            self.assertEqual(set(props), {"0", "1"}, path)
            self.assertEqual(props["0"], props["1"], path)
            return props["0"]

        def times(path):
            folder, _, name = path.rpartition("/")
            return listed(folder)[name], dav_times(path)

        source = {name: times(name) for name in ["src/a.txt", "src/sub/b.txt", "f.txt"]}
        for copy, original in [("api-copy/a.txt", "src/a.txt"), ("api-copy/sub/b.txt", "src/sub/b.txt"),
                               ("dav-copy/a.txt", "src/a.txt"), ("dav-copy/sub/b.txt", "src/sub/b.txt"),
                               ("src/moved.txt", "f.txt")]:
            got = times(copy)
            self.assertEqual(got[0], source[original][0], copy)
            self.assertEqual(got[1][0], source[original][1][0], copy)

        # Written again after the copy, with the same bytes: the new time.
        time.sleep(1.1)
        self.assertEqual(dav.put("/webdav/api-copy/a.txt", b"src/a.txt").status, 204)
        self.assertNotEqual(times("api-copy/a.txt")[0], source["src/a.txt"][0])

    def test_concurrent_large_uploads_share_one_memory_bound(self):
        # Freed buffers are given back at once, so the peak is what was held.
        asan = os.environ.get("ASAN_OPTIONS", DEFAULT_SANITIZER_ENV["ASAN_OPTIONS"])
        with Server(env={"ASAN_OPTIONS": asan + ":quarantine_size_mb=0"}) as server:
            user_id, _, _ = make_user(server, "load", password="load-pass")
            data = os.urandom(32 * MiB)
            self.assertIn(put(server, "/webdav/warm.bin", "load", "load-pass", [data[:MiB]], MiB), (201, 204))
            pid = server.proc.pid
            before = status_kib(pid, "VmRSS")
            statuses = [None] * 4

            def upload(i):
                statuses[i] = put(server, "/webdav/u%d.bin" % i, "load", "load-pass", [data], len(data))

            threads = [threading.Thread(target=upload, args=(i,)) for i in range(len(statuses))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(statuses, [201] * len(statuses))
            grown = (status_kib(pid, "VmHWM") - before) * 1024
            # Four uploads would hold four parts each (128 MiB) without the
            # bound; what the server needs besides is far below the margin.
            self.assertLess(grown, UPLOAD_BUDGET + 24 * MiB, "peak grew by %.1f MiB" % (grown / MiB))
            env = server.environment()
            stored = S3.from_env(env).get("%s/%d/u3.bin" % (env["ORVENTA_S3_PREFIX"], user_id))
            self.assertTrue(stored == data)


if __name__ == "__main__":
    unittest.main()
