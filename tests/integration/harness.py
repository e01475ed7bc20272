"""Runs the orventa binary for integration tests.

The binary comes from $ORVENTA_BIN (set by CTest), else build/asan/orventa.
Each Server gets a fresh temporary folder holding its data directory and the
captured stdout/stderr, and a free loopback port. Only the standard library
is used.
"""

import http.client
import json as jsonlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

REPO_ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEFAULT_BINARY = os.path.join(REPO_ROOT, "build", "asan", "orventa")

# The server is usually a sanitizer build: start-up and requests are slow.
READY_TIMEOUT = 60.0
STOP_TIMEOUT = 20.0
REQUEST_TIMEOUT = 60.0

SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "LeakSanitizer",
    "runtime error:",
    "ERROR: UndefinedBehaviorSanitizer",
    "ThreadSanitizer",
)

# Used when the caller did not choose sanitizer options (tests run by hand).
DEFAULT_SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=1:halt_on_error=1:abort_on_error=1:print_stacktrace=1",
    "UBSAN_OPTIONS": "halt_on_error=1:abort_on_error=1:print_stacktrace=1",
}

# Prefix of every line of the process logger: local date and time.
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


# The suites run a second time with the users' files in an object store:
# ORVENTA_TEST_STORAGE=s3 with the ORVENTA_S3_* settings of a running store
# (tests/integration/run_on_s3). Each data folder gets keys of its own.
ON_S3 = os.environ.get("ORVENTA_TEST_STORAGE") == "s3"
S3_SETTINGS = ("ORVENTA_S3_ENDPOINT", "ORVENTA_S3_BUCKET", "ORVENTA_S3_ACCESS_KEY",
               "ORVENTA_S3_SECRET_KEY", "ORVENTA_S3_REGION")


def local_disk_only(reason="looks at the files on the local disk"):
    """Skips a test (or a class) when the users' files are in an object store."""
    return unittest.skipIf(ON_S3, reason)


def binary_path():
    return os.environ.get("ORVENTA_BIN") or DEFAULT_BINARY


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sanitizer_report(text):
    """The first sanitizer marker found in text, or None."""
    for marker in SANITIZER_MARKERS:
        if marker in text:
            return marker
    return None


def log_lines(text):
    """Lines of the process logger with their date/time prefix removed.

    Lines without the prefix (continuations, stack traces) are skipped.
    """
    out = []
    for line in text.splitlines():
        m = re.match(LOG_PREFIX, line)
        if m:
            out.append(line[m.end():])
    return out


class Response:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # http.client.HTTPMessage: case-insensitive
        self.body = body

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def json(self):
        return jsonlib.loads(self.body.decode("utf-8"))

    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def __repr__(self):
        return "Response(%d, %r)" % (self.status, self.body[:200])


class ServerError(AssertionError):
    pass


class Server:
    """One server process; use as a context manager.

    env: extra environment variables; a value of None removes the variable.
    Inherited ORVENTA_* variables are dropped so tests start from defaults.
    data_dir: defaults to <tmp>/data; pass False to leave ORVENTA_DATA_DIR
    unset. port: defaults to a free port (start retried if it is taken
    meanwhile). wait_ready: wait until GET /healthz answers; "tcp" waits
    only until the port accepts connections (sends no request); False
    returns at once (for processes expected to fail).
    """

    def __init__(self, env=None, port=None, data_dir=None, wait_ready=True,
                 cwd=None, binary=None):
        self.binary = binary or binary_path()
        self.extra_env = dict(env or {})
        self.fixed_port = port
        self.wait_ready = wait_ready
        self.tmp = tempfile.mkdtemp(prefix="orventa-test-")
        if data_dir is None:
            data_dir = os.path.join(self.tmp, "data")
        self.data_dir = data_dir or None
        self.cwd = cwd or self.tmp
        self.port = None
        self.proc = None
        self.returncode = None
        self._stdout = None
        self._stderr = None
        self._attempt = 0

    # -- life cycle -------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if self.proc is not None and self.proc.poll() is None:
                if exc_type is None:
                    self.stop()
                else:
                    self.kill()
        finally:
            self.cleanup(keep=exc_type is not None)
        return False

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORVENTA_")}
        for k, v in DEFAULT_SANITIZER_ENV.items():
            env.setdefault(k, v)
        if self.data_dir is not None:
            env["ORVENTA_DATA_DIR"] = self.data_dir
        env["ORVENTA_PORT"] = str(self.port)
        if ON_S3:
            env["ORVENTA_STORAGE"] = "s3"
            for k in S3_SETTINGS:
                if k in os.environ:
                    env[k] = os.environ[k]
            import hashlib
            where = os.path.realpath(self.data_dir or self.cwd)
            env["ORVENTA_S3_PREFIX"] = "t-" + hashlib.sha1(where.encode()).hexdigest()[:16]
        for k, v in self.extra_env.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = str(v)
        return env

    def start(self):
        if not os.path.exists(self.binary):
            raise ServerError("server binary not found: %s (build it or set ORVENTA_BIN)" % self.binary)
        attempts = 1 if self.fixed_port is not None else 5
        for attempt in range(attempts):
            self._launch()
            if not self.wait_ready:
                return self
            try:
                self._wait_ready()
                return self
            except ServerError:
                # Someone took the port between picking and binding: retry.
                if (attempt + 1 < attempts and self.proc.poll() is not None
                        and "server error:" in self.stderr_text()):
                    continue
                self.kill()
                raise
        return self

    def _launch(self):
        self._attempt += 1
        self.port = self.fixed_port if self.fixed_port is not None else free_port()
        self.stdout_path = os.path.join(self.tmp, "stdout-%d.log" % self._attempt)
        self.stderr_path = os.path.join(self.tmp, "stderr-%d.log" % self._attempt)
        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.returncode = None
        self.proc = subprocess.Popen(
            [self.binary], cwd=self.cwd, env=self.environment(),
            stdin=subprocess.DEVNULL, stdout=self._stdout, stderr=self._stderr)

    def _wait_ready(self):
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self._close_logs()
                self.returncode = self.proc.returncode
                raise ServerError("server exited with %s before it was ready; stderr:\n%s"
                                  % (self.returncode, self.stderr_text()))
            if self._probe():
                return
            time.sleep(0.05)
        raise ServerError("server not ready within %.0f s; stderr:\n%s"
                          % (READY_TIMEOUT, self.stderr_text()))

    def _probe(self):
        try:
            if self.wait_ready == "tcp":
                with socket.create_connection(("127.0.0.1", self.port), timeout=2):
                    return True
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            try:
                conn.request("GET", "/healthz", headers={"Connection": "close"})
                return conn.getresponse().status == 200
            finally:
                conn.close()
        except (OSError, http.client.HTTPException):
            return False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=STOP_TIMEOUT):
        """Waits for the process to end; returns its exit status."""
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise ServerError("server did not exit within %.0f s; stderr:\n%s"
                              % (timeout, self.stderr_text()))
        self._close_logs()
        return self.returncode

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT, expect_status=0):
        """Signals the server, waits for it and checks a clean end."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.wait_exit(timeout)
        self.assert_no_sanitizer_report()
        if expect_status is not None and code != expect_status:
            raise ServerError("server exited with %s, expected %s; stderr:\n%s"
                              % (code, expect_status, self.stderr_text()))
        return code

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc is not None:
            self.returncode = self.proc.returncode
        self._close_logs()

    def cleanup(self, keep=False):
        self._close_logs()
        if keep or os.environ.get("ORVENTA_KEEP_TEST_DATA"):
            return
        shutil.rmtree(self.tmp, ignore_errors=True)

    def _close_logs(self):
        for f in (self._stdout, self._stderr):
            if f is not None and not f.closed:
                f.close()

    # -- output -----------------------------------------------------------

    def stdout_text(self):
        return self._read(self.stdout_path)

    def stderr_text(self):
        return self._read(self.stderr_path)

    @staticmethod
    def _read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def log_lines(self):
        """The server's own log lines (stderr) without the time prefix."""
        return log_lines(self.stderr_text())

    def assert_no_sanitizer_report(self):
        marker = sanitizer_report(self.stderr_text())
        if marker:
            raise ServerError("sanitizer report (%s) on server stderr:\n%s"
                              % (marker, self.stderr_text()))

    # -- requests ---------------------------------------------------------

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def connection(self, timeout=REQUEST_TIMEOUT):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, json=None,
                timeout=REQUEST_TIMEOUT):
        """One request on a fresh connection; returns a Response."""
        hdrs = {"Connection": "close"}
        if json is not None:
            body = jsonlib.dumps(json).encode("utf-8")
            hdrs["Content-Type"] = "application/json"
        elif isinstance(body, str):
            body = body.encode("utf-8")
        hdrs.update(headers or {})
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            data = resp.read()
            return Response(resp.status, resp.reason, resp.headers, data)
        finally:
            conn.close()

    def raw(self, data, read=True, timeout=10.0, shutdown_write=False):
        """Sends raw bytes on a new connection; returns what came back
        until the server closed it or timeout passed."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            try:
                if data:
                    s.sendall(data)
                if shutdown_write:
                    s.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError):
                # The server may refuse input and close before reading it all.
                pass
            if not read:
                return b""
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except socket.timeout:
                pass
            except ConnectionResetError:
                pass
            return b"".join(chunks)

    def keep_alive(self, path="/healthz", timeout=REQUEST_TIMEOUT):
        """Opens a connection, makes one HTTP/1.1 GET that leaves it open
        and returns (socket, status). The caller closes the socket."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        try:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode("ascii"))
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    raise ServerError("connection closed before the answer: %r" % data)
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            length = int(m.group(1)) if m else 0
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
            return s, status
        except BaseException:
            s.close()
            raise

    # -- accounts ---------------------------------------------------------

    def register(self, username, email, password):
        return self.request("POST", "/api/auth/register",
                            json={"username": username, "email": email, "password": password})

    def login_response(self, username, password):
        return self.request("POST", "/api/auth/login",
                            json={"username": username, "password": password})

    def login(self, username, password):
        """Logs in and returns the access token."""
        resp = self.login_response(username, password)
        if resp.status != 200:
            raise ServerError("login of %r failed: %d %s" % (username, resp.status, resp.body[:200]))
        return resp.json()["access_token"]

    def register_and_login(self, username, email=None, password="secret123"):
        email = email or "%s@example.com" % username
        resp = self.register(username, email, password)
        if resp.status not in (200, 201):
            raise ServerError("register of %r failed: %d %s" % (username, resp.status, resp.body[:200]))
        return self.login(username, password)


def auth_headers(token, extra=None):
    headers = {"Authorization": "Bearer " + token}
    headers.update(extra or {})
    return headers


class ServerTestCase(unittest.TestCase):
    """One server per test class. Set server_env for extra variables."""

    server_env = {}
    server = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = Server(env=cls.server_env)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        server = cls.server
        cls.server = None
        try:
            if server is not None:
                server.stop()
        finally:
            if server is not None:
                server.cleanup()
            super().tearDownClass()

    # Shorthands for the shared server.
    def request(self, method, path, **kwargs):
        return self.server.request(method, path, **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, **kwargs):
        return self.request("POST", path, **kwargs)

    def assertJSON(self, resp, status, body=None):
        """Checks status, the JSON content type and, when given, the body."""
        self.assertEqual(resp.status, status, resp.body[:500])
        self.assertEqual(resp.header("Content-Type"), "application/json; charset=utf-8")
        if body is not None:
            self.assertEqual(resp.json(), body)


class OwnDataDirTestCase(unittest.TestCase):
    """A data folder of each test's own, kept across restarts of its
    servers: for tests that kill a server and start it again."""

    data_prefix = "orventa-test-"

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix=self.data_prefix)
        self.data_dir = os.path.join(self.tmp, "data")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start(self):
        server = Server(data_dir=self.data_dir)
        server.start()
        self.addCleanup(server.cleanup)
        self.addCleanup(server.kill)
        return server
