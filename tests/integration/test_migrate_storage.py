"""orventa migrate-storage: the users' trees from the local disk into the
configured bucket, verified, resumable; the server then serves them from
the bucket."""

import os
import shutil
import subprocess
import tempfile
import unittest

from files_util import FileClient
from harness import ON_S3, Server


@unittest.skipUnless(ON_S3, "needs an object store (tests/integration/run_on_s3)")
class MigrateStorageTest(unittest.TestCase):
    def run_migration(self, server):
        env = server.environment()
        env["ORVENTA_STORAGE"] = "local"
        return subprocess.run([server.binary, "migrate-storage"], env=env, capture_output=True, text=True,
                              timeout=300)

    @staticmethod
    def mod_time(client, rel):
        folder, _, name = rel.rpartition("/")
        return {e["name"]: e["mod_time"] for e in client.list(folder or None).json()["entries"]}[name]

    def test_copies_verifies_and_resumes(self):
        files = {"a.txt": b"alpha", "docs/deep/b.bin": os.urandom(9 << 20 | 77), "empty.txt": b""}
        data = tempfile.mkdtemp(prefix="orventa-migrate-")
        self.addCleanup(shutil.rmtree, data, True)
        with Server(data_dir=data, env={"ORVENTA_STORAGE": "local"}) as local:
            ann = FileClient(local, local.register_and_login("ann"))
            bob = FileClient(local, local.register_and_login("bob"))
            for rel, content in files.items():
                folder, _, name = rel.rpartition("/")
                self.assertEqual(ann.upload(name, content, path=folder or None).status, 201)
            self.assertEqual(bob.upload("bob.txt", b"bob's").status, 201)
            for folder in ["empty/inner", "docs/none"]:
                self.assertEqual(ann.mkdir(folder).status, 201)
            # Times long past, which the copies in the bucket keep.
            top = os.path.join(data, "files", str(ann.me()["id"]))
            for i, rel in enumerate(files):
                os.utime(os.path.join(top, rel), ns=(1_000_000_000_000_000_000 + i, 1_000_000_000_000_000_000 + i))

            first = self.run_migration(local)
            self.assertEqual(first.returncode, 0, first.stderr)
            self.assertIn("migrating 4 files", first.stdout)
            self.assertIn("[4/4]", first.stdout)
            self.assertIn("4 files copied and verified, 0 verified before", first.stdout)
            self.assertIn("Set ORVENTA_STORAGE=s3", first.stdout)

            # A second run finds everything verified; a changed file goes again.
            self.assertEqual(ann.upload("a.txt", b"alpha two").status, 201)
            second = self.run_migration(local)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertIn("1 files copied and verified, 3 verified before", second.stdout)
            files["a.txt"] = b"alpha two"
            local_times = {rel: self.mod_time(ann, rel) for rel in files}

        # The same data folder on the bucket: everything is there.
        with Server(data_dir=data, env={"ORVENTA_STORAGE": "s3"}) as remote:
            ann = FileClient(remote, remote.login("ann", "secret123"))
            for rel, content in files.items():
                resp = ann.download(rel)
                self.assertEqual(resp.status, 200, rel)
                self.assertTrue(resp.body == content, rel)
                self.assertEqual(self.mod_time(ann, rel), local_times[rel], rel)
            # Empty folders come along (listing a missing folder would make
            # it, so each is looked for in its parent's listing).
            for parent, names in [("", ["a.txt", "docs", "empty", "empty.txt"]), ("empty", ["inner"]),
                                  ("docs", ["deep", "none"])]:
                listed = [e["name"] for e in ann.list(parent).json()["entries"]]
                self.assertEqual(listed, names, parent)

    def test_unreachable_store_is_reported(self):
        with Server(env={"ORVENTA_STORAGE": "local"}) as local:
            env = local.environment()
            env["ORVENTA_S3_ENDPOINT"] = "http://127.0.0.1:9"
            out = subprocess.run([local.binary, "migrate-storage"], env=env, capture_output=True, text=True,
                                 timeout=120)
            self.assertEqual(out.returncode, 1)
            self.assertIn("migrate-storage: bucket ", out.stderr)
            self.assertIn("Nothing is switched", out.stderr)


if __name__ == "__main__":
    unittest.main()
