"""Start-up, health check, fallback 404, logging, bad input and shutdown."""

import json
import os
import signal
import socket
import time
import unittest

from harness import Server, ServerTestCase

JSON_TYPE = "application/json; charset=utf-8"
SECRET_MESSAGE = "invalid configuration: ORVENTA_JWT_SECRET must be set to a secure value in production"


def start_lines(port, db_path, files_root):
    return [
        "Orventa starting on :%d" % port,
        "Database initialized at %s" % db_path,
        "Files root: %s" % files_root,
        "WebDAV endpoint: http://<host>:%d/webdav/" % port,
    ]


class ServingTest(ServerTestCase):
    def test_healthz(self):
        resp = self.get("/healthz")
        self.assertJSON(resp, 200, {"status": "ok"})

    def test_unknown_api_paths_get_json_404(self):
        cases = [
            ("GET", "/api/nothing-here"),
            ("GET", "/api/"),
            ("POST", "/api/nothing-here"),
            ("DELETE", "/api/notes/1/extra/segments"),
            ("OPTIONS", "/api/notes"),
            ("GET", "/api/nothing-here?x=1"),
        ]
        for method, path in cases:
            with self.subTest(method=method, path=path):
                resp = self.request(method, path)
                self.assertJSON(resp, 404, {"error": "not found"})

    def test_bad_input_leaves_server_serving(self):
        big_header = b"X-Big: " + b"a" * (2 * 1024 * 1024) + b"\r\n"
        cases = [
            ("malformed request line", b"GARBAGE\r\n\r\n", True),
            ("request line without version", b"GET /healthz\r\n\r\n", True),
            ("header without colon", b"GET /healthz HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", True),
            ("oversized header", b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + big_header + b"\r\n", True),
            ("bad chunk size", b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\n"
                               b"Transfer-Encoding: chunked\r\n\r\nZZZ\r\n\r\n", True),
            ("binary junk", bytes(range(256)) * 16, True),
            ("connect and close", b"", False),
            ("headers cut off", b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Par", False),
            ("body shorter than Content-Length", b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\n"
                                                 b"Content-Type: application/json\r\n"
                                                 b"Content-Length: 1000\r\n\r\n{\"username\": \"a", False),
        ]
        for name, data, read in cases:
            with self.subTest(name):
                answer = self.server.raw(data, read=read)
                if answer:
                    # Either a client error or a closed connection, never a 5xx.
                    self.assertRegex(answer[:12], rb"^HTTP/1\.[01] 4\d\d", answer[:200])
                self.assertTrue(self.server.running(), self.server.stderr_text())
                self.assertJSON(self.get("/healthz"), 200, {"status": "ok"})


class StartupTest(unittest.TestCase):
    def test_start_lines_and_shutdown_on_each_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), Server() as srv:
                db = os.path.join(srv.data_dir, "orventa.db")
                files = os.path.join(srv.data_dir, "files")
                expected = start_lines(srv.port, db, files)
                self.assertEqual(srv.log_lines()[:4], expected, srv.stderr_text())
                # Every line of the process logger carries the date/time prefix.
                for line in srv.stderr_text().splitlines()[:4]:
                    self.assertRegex(line, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
                self.assertTrue(os.path.isfile(db))
                self.assertTrue(os.path.isdir(files))

                srv.stop(sig)
                lines = srv.log_lines()
                self.assertEqual(lines[-2:], ["shutting down...", "bye"], srv.stderr_text())
                self.assertNotIn("shutdown error", srv.stderr_text())

    def test_default_data_dir_is_relative_to_working_directory(self):
        with Server(data_dir=False) as srv:
            self.assertEqual(srv.log_lines()[1:3],
                             ["Database initialized at data/orventa.db", "Files root: data/files"])
            self.assertTrue(os.path.isfile(os.path.join(srv.cwd, "data", "orventa.db")))
            self.assertTrue(os.path.isdir(os.path.join(srv.cwd, "data", "files")))

    def test_db_path_overrides_data_dir(self):
        srv = Server()
        db = os.path.join(srv.tmp, "elsewhere.db")
        srv.extra_env["ORVENTA_DB_PATH"] = db
        with srv:
            self.assertEqual(srv.log_lines()[1], "Database initialized at %s" % db)
            self.assertTrue(os.path.isfile(db))
            self.assertTrue(os.path.isdir(os.path.join(srv.data_dir, "files")))
            self.assertFalse(os.path.exists(os.path.join(srv.data_dir, "orventa.db")))

    def test_port_in_use(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            blocker.bind(("0.0.0.0", 0))
            blocker.listen(1)
            port = blocker.getsockname()[1]
            srv = Server(port=port, wait_ready=False)
            with srv:
                self.assertEqual(srv.wait_exit(60), 1, srv.stderr_text())
                srv.assert_no_sanitizer_report()
                lines = srv.log_lines()
                db = os.path.join(srv.data_dir, "orventa.db")
                files = os.path.join(srv.data_dir, "files")
                self.assertEqual(lines[:4], start_lines(port, db, files), srv.stderr_text())
                self.assertEqual(len(lines), 5, srv.stderr_text())
                self.assertTrue(lines[4].startswith("server error: "), lines[4])
        finally:
            blocker.close()

    def test_production_refuses_development_secret(self):
        for secret in (None, ""):
            with self.subTest(secret=secret):
                env = {"ORVENTA_ENV": "production", "ORVENTA_JWT_SECRET": secret}
                with Server(env=env, wait_ready=False) as srv:
                    self.assertEqual(srv.wait_exit(60), 1, srv.stderr_text())
                    srv.assert_no_sanitizer_report()
                    self.assertEqual(srv.log_lines(), [SECRET_MESSAGE])
                    self.assertFalse(os.path.exists(srv.data_dir))
                    self.assertEqual(srv.stdout_text(), "")

    def test_database_in_missing_folder(self):
        srv = Server(wait_ready=False)
        missing = os.path.join(srv.tmp, "missing", "sub")
        srv.extra_env["ORVENTA_DB_PATH"] = os.path.join(missing, "orventa.db")
        with srv:
            self.assertEqual(srv.wait_exit(60), 1, srv.stderr_text())
            srv.assert_no_sanitizer_report()
            lines = srv.log_lines()
            self.assertEqual(len(lines), 1, srv.stderr_text())
            self.assertTrue(lines[0].startswith("failed to open database: "), lines[0])
            self.assertFalse(os.path.exists(missing))
            # The data directory comes before the database and is made.
            self.assertTrue(os.path.isdir(srv.data_dir))


class OutputTest(unittest.TestCase):
    def test_route_listing_only_outside_production(self):
        cases = [
            ({}, True),
            ({"ORVENTA_ENV": "Production"}, True),
            ({"ORVENTA_ENV": "production", "ORVENTA_JWT_SECRET": "x"}, False),
        ]
        for env, listing in cases:
            with self.subTest(env=env):
                # Ready on TCP only: no request, so stdout holds no access lines.
                with Server(env=env, wait_ready="tcp") as srv:
                    srv.stop()
                    out = srv.stdout_text()
                    if listing:
                        self.assertIn("/healthz", out)
                    else:
                        self.assertEqual(out, "")

    def test_access_log_line_per_request_without_query(self):
        # Production: stdout carries the access log alone.
        with Server(env={"ORVENTA_ENV": "production", "ORVENTA_JWT_SECRET": "x"}) as srv:
            self.assertEqual(srv.request("GET", "/healthz?probe=secret").status, 200)
            self.assertEqual(srv.request("GET", "/api/nothing-here?token=secret").status, 404)
            srv.stop()
            lines = srv.stdout_text().splitlines()
        health = [l for l in lines if "/healthz" in l]
        missing = [l for l in lines if "/api/nothing-here" in l]
        # The readiness probe is a request of its own.
        self.assertEqual(len(health), 2, lines)
        self.assertEqual(len(missing), 1, lines)
        for line in health:
            self.assertIn("200", line)
            self.assertIn("GET", line)
        self.assertIn("404", missing[0])
        self.assertFalse([l for l in lines if "secret" in l or "?" in l], lines)


class ShutdownTest(unittest.TestCase):
    def test_idle_connections_do_not_hold_up_shutdown(self):
        with Server() as srv:
            keep_alive, status = srv.keep_alive("/healthz")
            self.assertEqual(status, 200)
            silent = socket.create_connection(("127.0.0.1", srv.port))
            try:
                srv.stop()
                self.assertEqual(srv.log_lines()[-2:], ["shutting down...", "bye"])
                self.assertNotIn("shutdown error", srv.stderr_text())
                # The server closed the idle keep-alive connection.
                keep_alive.settimeout(5)
                self.assertEqual(keep_alive.recv(1), b"")
            finally:
                silent.close()
                keep_alive.close()

    def test_running_request_finishes_during_shutdown(self):
        body = json.dumps({"username": "nobody", "password": "wrong-password"}).encode()
        head = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
        with Server() as srv:
            with socket.create_connection(("127.0.0.1", srv.port), timeout=30) as s:
                # The handler starts on the head and waits for the rest of
                # the body; the signal arrives while it waits.
                s.sendall(head + body[:10])
                time.sleep(1.0)
                srv.send_signal(signal.SIGTERM)
                time.sleep(1.0)
                s.sendall(body[10:])
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            self.assertRegex(answer, rb"^HTTP/1\.1 401 ", answer[:300])
            self.assertIn(b'{"error":"invalid credentials"}', answer)
            srv.stop()
            self.assertEqual(srv.log_lines()[-2:], ["shutting down...", "bye"])
            self.assertNotIn("shutdown error", srv.stderr_text())

    def test_signals_during_shutdown_are_swallowed(self):
        with Server() as srv:
            srv.send_signal(signal.SIGTERM)
            srv.send_signal(signal.SIGINT)
            srv.send_signal(signal.SIGTERM)
            srv.stop()
            lines = srv.log_lines()
            self.assertEqual(lines.count("shutting down..."), 1, lines)
            self.assertEqual(lines.count("bye"), 1, lines)
            self.assertEqual(lines[-1], "bye")


if __name__ == "__main__":
    unittest.main()
