"""A scripted session of cadaver, a real command-line WebDAV client, against
the server: folders, uploads under a lock, copy, move, properties and a
download, checked on disk as well as in the client's own words."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import ServerTestCase
from files_util import StoredTree
from webdav_util import make_user


class CadaverTest(ServerTestCase):

    def test_scripted_session(self):
        cadaver = shutil.which("cadaver")
        if cadaver is None:
            self.fail("cadaver is not installed (scripts/install-deps installs it)")
        user_id, _, _ = make_user(self.server, "cad", password="cad-pass-1")
        home = tempfile.mkdtemp(prefix="orventa-cadaver-")
        self.addCleanup(shutil.rmtree, home, True)
        netrc = os.path.join(home, ".netrc")
        with open(netrc, "w") as f:
            f.write("machine 127.0.0.1 login cad password cad-pass-1\n")
        os.chmod(netrc, 0o600)
        src = os.path.join(home, "hello.txt")
        payload = "hello from cadaver\n" * 1000
        with open(src, "w") as f:
            f.write(payload)
        back = os.path.join(home, "back.txt")
        script = "\n".join([
            "mkcol docs",
            "cd docs",
            "put %s hello.txt" % src,
            "lock hello.txt",
            "put %s hello.txt" % src,
            "put %s second.txt" % src,
            "unlock hello.txt",
            "copy hello.txt copy.txt",
            "move second.txt moved.txt",
            "propset copy.txt colour blue",
            "propget copy.txt colour",
            "get copy.txt %s" % back,
            "rm hello.txt",
            "ls",
            "quit",
            "",
        ])
        proc = subprocess.run([cadaver, self.server.url("/webdav/")], input=script.encode(),
                              env=dict(os.environ, HOME=home), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=300)
        out = proc.stdout.decode("utf-8", errors="replace")
        self.assertNotIn("failed", out)
        self.assertEqual(out.count("succeeded"), 12, out)
        self.assertIn("Value of colour is: blue", out)
        with open(back) as f:
            self.assertEqual(f.read(), payload)
        self.assertEqual(StoredTree(self.server, user_id).tree("docs"), ["copy.txt", "moved.txt"])


if __name__ == "__main__":
    unittest.main()
