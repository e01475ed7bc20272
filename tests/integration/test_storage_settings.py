"""Start-up with the users' files in an object store: settings that cannot
work stop the server with one clear line."""

import os
import unittest

from harness import ON_S3, Server, free_port


class StorageSettingsTest(unittest.TestCase):
    def start_fails(self, env):
        with Server(env=env, wait_ready=False) as srv:
            self.assertEqual(srv.wait_exit(60), 1, srv.stderr_text())
            srv.assert_no_sanitizer_report()
            lines = srv.log_lines()
            self.assertEqual(len(lines), 1, srv.stderr_text())
            return lines[0]

    def s3_env(self, **changes):
        env = {"ORVENTA_STORAGE": "s3", "ORVENTA_S3_ENDPOINT": "http://127.0.0.1:%d" % free_port(),
               "ORVENTA_S3_BUCKET": "files", "ORVENTA_S3_ACCESS_KEY": "a", "ORVENTA_S3_SECRET_KEY": "s"}
        env.update(changes)
        return env

    def test_incomplete_or_unknown_settings(self):
        cases = [
            ({"ORVENTA_STORAGE": "disk"}, 'invalid configuration: ORVENTA_STORAGE must be "local" or "s3", not "disk"'),
            (self.s3_env(ORVENTA_S3_BUCKET=None),
             "invalid configuration: ORVENTA_S3_BUCKET must be set when ORVENTA_STORAGE is s3"),
            (self.s3_env(ORVENTA_S3_ENDPOINT="127.0.0.1:9"),
             "invalid configuration: ORVENTA_S3_ENDPOINT must start with http:// or https://"),
        ]
        for env, line in cases:
            with self.subTest(line=line):
                self.assertEqual(self.start_fails(env), line)

    def test_unreachable_store(self):
        env = self.s3_env()
        line = self.start_fails(env)
        self.assertTrue(line.startswith("failed to init storage: bucket files at %s: s3 HEAD bucket: "
                                        % env["ORVENTA_S3_ENDPOINT"]), line)

    @unittest.skipUnless(ON_S3, "needs an object store (tests/integration/run_on_s3)")
    def test_wrong_bucket_or_keys(self):
        real = {k: os.environ[k] for k in ("ORVENTA_S3_ENDPOINT", "ORVENTA_S3_BUCKET", "ORVENTA_S3_ACCESS_KEY",
                                            "ORVENTA_S3_SECRET_KEY")}
        cases = [
            ({"ORVENTA_S3_BUCKET": "no-such-bucket"}, "NoSuchBucket (HTTP 404)"),
            ({"ORVENTA_S3_SECRET_KEY": "wrong"}, "(HTTP 403)"),
        ]
        for change, want in cases:
            with self.subTest(want=want):
                line = self.start_fails(self.s3_env(**dict(real, **change)))
                self.assertTrue(line.startswith("failed to init storage: bucket "), line)
                self.assertIn(want, line)


if __name__ == "__main__":
    unittest.main()
