"""The standard WebDAV compliance suite, litmus, against the real server:
the basic, copymove, props, locks and http suites must pass with no
failure, no warning-free skip and no error."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import ServerTestCase
from webdav_util import make_user

SUITES = ("basic", "copymove", "props", "locks", "http")
SUMMARY = re.compile(r"<- summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed")


class LitmusTest(ServerTestCase):

    def test_litmus_suites_pass(self):
        litmus = shutil.which("litmus")
        if litmus is None:
            self.fail("litmus is not installed (scripts/install-deps installs it)")
        make_user(self.server, "litmus", password="litmus-pass")
        workdir = tempfile.mkdtemp(prefix="orventa-litmus-")
        self.addCleanup(shutil.rmtree, workdir, True)
        env = dict(os.environ, TESTS=" ".join(SUITES))
        proc = subprocess.run(
            [litmus, self.server.url("/webdav/"), "litmus", "litmus-pass"],
            cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, timeout=800)
        out = proc.stdout.decode("utf-8", errors="replace")
        summaries = {m.group(1): m.groups()[1:] for m in SUMMARY.finditer(out)}
        for suite in SUITES:
            with self.subTest(suite):
                self.assertIn(suite, summaries, out)
                run, passed, failed = (int(x) for x in summaries[suite])
                self.assertEqual(failed, 0, out)
                self.assertEqual(passed, run, out)
        self.assertNotIn("FAIL", out)
        self.assertNotIn("SKIPPED", out)
        self.assertEqual(proc.returncode, 0, out)


if __name__ == "__main__":
    unittest.main()
