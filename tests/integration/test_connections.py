"""Connection handling: deadlines, the connection cap, oversized header
lines and request framing that could smuggle a second request."""

import json
import socket
import time
import unittest

from files_util import FileClient
from harness import Server, ServerTestCase

# Long enough for a sanitizer build to notice, short enough for a test.
CLOSE_WAIT = 15.0


def connect(server, timeout=CLOSE_WAIT, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    s.connect(("127.0.0.1", server.port))
    return s


def read_until_closed(s, limit=None):
    """Everything the server sends until it closes; raises socket.timeout
    when it keeps the connection open."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
        if limit is not None and len(data) >= limit:
            return data


def status_lines(data):
    return [line for line in data.split(b"\r\n") if line.startswith(b"HTTP/1.")]


# How long a loaded sanitizer build may take to bring a request to its
# handler; only an upper bound, nothing waits for it to pass.
HANDLER_WAIT = 120.0
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def login_body():
    return json.dumps({"username": "nobody", "password": "wrong-password"}).encode()


def hold_in_handler(s, body):
    """Sends a login request whose handler then waits for the rest of its
    body. The head asks for "100 Continue", which the server sends only
    once the handler reads the body: the request is then surely running on
    a worker, however slowly the machine goes."""
    s.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Connection: close\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
    s.settimeout(HANDLER_WAIT)
    got = b""
    while len(got) < len(CONTINUE):
        chunk = s.recv(len(CONTINUE) - len(got))
        if not chunk:
            raise AssertionError("closed before the handler read the body: %r" % got)
        got += chunk
    if got != CONTINUE:
        raise AssertionError("expected 100 Continue, got %r" % got)
    s.settimeout(CLOSE_WAIT)
    s.sendall(body[:5])


def answer_after_retries(send, tries=20):
    """The answer of send() (raw bytes of one request on a fresh
    connection), asked again while the server says 503 or 429 with
    Retry-After: a finished request's connection leaves the server's books
    just after its client has seen the end of it."""
    for _ in range(tries - 1):
        answer = send()
        if not answer.startswith((b"HTTP/1.1 503 ", b"HTTP/1.1 429 ")) or b"\r\nRetry-After: 1\r\n" not in answer:
            return answer
        time.sleep(0.2)
    return send()


class DeadlineTest(ServerTestCase):
    server_env = {
        "ORVENTA_HEADER_TIMEOUT": "2s",
        "ORVENTA_IDLE_TIMEOUT": "1s",
        "ORVENTA_BODY_TIMEOUT": "2s",
        "ORVENTA_WRITE_TIMEOUT": "1s",
    }

    def assertClosedBeforeAnswer(self, s):
        try:
            data = read_until_closed(s)
        except socket.timeout:
            self.fail("the server kept the connection open")
        return data

    def test_silent_and_slow_heads_are_closed(self):
        cases = [
            ("nothing sent", []),
            ("request line only", [b"GET /healthz HTTP/1.1\r\n"]),
            # Bytes keep coming, but the head never completes: the deadline
            # covers the whole head, not the pause between bytes.
            ("a byte every 0.3 s", [b"GET /healthz HTTP/1.1\r\nX-Slow: "] + [b"a"] * 12),
        ]
        for name, pieces in cases:
            with self.subTest(name), connect(self.server) as s:
                try:
                    for piece in pieces:
                        s.sendall(piece)
                        time.sleep(0.3)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertEqual(self.assertClosedBeforeAnswer(s), b"")
        self.assertEqual(self.get("/healthz").status, 200)

    def test_idle_keep_alive_connection_is_closed(self):
        s, status = self.server.keep_alive("/healthz", timeout=CLOSE_WAIT)
        with s:
            self.assertEqual(status, 200)
            # Within the idle time the connection still serves.
            time.sleep(0.3)
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            first = s.recv(65536)
            self.assertTrue(first.startswith(b"HTTP/1.1 200"), first)
            self.assertEqual(self.assertClosedBeforeAnswer(s), b"")

    def test_stalled_body_closes_connection(self):
        body = json.dumps({"username": "nobody", "password": "wrong-password"}).encode()
        head = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        with connect(self.server) as s:
            s.sendall(head + body[:10])
            data = self.assertClosedBeforeAnswer(s)
            # Whatever the handler answered, it was never the login's verdict.
            self.assertNotIn(b"invalid credentials", data)

    def test_slow_but_moving_body_is_served(self):
        body = json.dumps({"username": "nobody", "password": "wrong-password"}).encode()
        head = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body))
        with connect(self.server) as s:
            s.sendall(head)
            # Takes several body deadlines in all, no pause reaches one.
            started = time.monotonic()
            pieces = [body[i:i + 4] for i in range(0, len(body), 4)]
            for piece in pieces:
                s.sendall(piece)
                time.sleep(min(0.4, 3.5 / len(pieces)))
            self.assertGreater(time.monotonic() - started, 2.5)
            answer = read_until_closed(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer[:200])
        self.assertIn(b'{"error":"invalid credentials"}', answer)

    def test_client_that_stops_reading_is_dropped(self):
        token = self.server.register_and_login("reader")
        files = FileClient(self.server, token)
        size = 24 << 20
        self.assertEqual(files.upload("big.bin", b"\xab" * size).status, 201)
        target = "/api/files/download?path=big.bin"
        with connect(self.server, rcvbuf=4096) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\n"
                       % (target, token)).encode())
            # Socket buffers take a few MiB; then the server waits for us.
            time.sleep(4.0)
            received = read_until_closed(s)
        self.assertTrue(received.startswith(b"HTTP/1.1 200"), received[:200])
        self.assertLess(len(received), size)
        # The server goes on serving.
        self.assertEqual(files.list().status, 200)


class ConnectionCapTest(unittest.TestCase):
    def test_newcomer_evicts_longest_waiting_connection(self):
        with Server(env={"ORVENTA_MAX_CONNECTIONS": "4"}) as srv:
            silent = [connect(srv) for _ in range(4)]
            kept = []
            try:
                # Room for a loaded sanitizer build to accept them all.
                time.sleep(2.0)
                # Each newcomer stays open: the cap stays reached and the
                # next one has to make room again.
                for _ in range(3):
                    s, status = srv.keep_alive("/healthz", timeout=CLOSE_WAIT)
                    kept.append(s)
                    self.assertEqual(status, 200)
                # The silent connections made room, oldest first.
                for s in silent[:3]:
                    self.assertEqual(read_until_closed(s), b"")
                silent[3].settimeout(0.5)
                with self.assertRaises(socket.timeout):
                    silent[3].recv(1)
            finally:
                for s in silent + kept:
                    s.close()

    def test_newcomer_gets_503_when_every_connection_is_busy(self):
        body = login_body()
        with Server(env={"ORVENTA_MAX_CONNECTIONS": "2"}) as srv:
            # Two requests whose handlers wait for the rest of their body;
            # a connection still waiting for its head would be evicted
            # instead, so both must have reached a worker first.
            busy = [connect(srv) for _ in range(2)]
            try:
                for s in busy:
                    hold_in_handler(s, body)
                with connect(srv, timeout=CLOSE_WAIT) as s:
                    # Connection: close, so that a wrongly admitted newcomer
                    # shows its status instead of waiting out the timeout.
                    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    answer = read_until_closed(s)
                self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer[:200])
                self.assertIn(b"\r\nRetry-After: 1\r\n", answer)
                self.assertIn(b"\r\nConnection: close\r\n", answer)
                # The busy requests are not harmed and finish normally.
                for s in busy:
                    s.sendall(body[5:])
                    done = read_until_closed(s)
                    self.assertTrue(done.startswith(b"HTTP/1.1 401 "), done[:200])
            finally:
                for s in busy:
                    s.close()
            healthz = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
            answer = answer_after_retries(lambda: srv.raw(healthz))
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])


def connect_from(server, source, timeout=CLOSE_WAIT):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", server.port))
    return s


class PerAddressCapTest(unittest.TestCase):
    def test_one_address_cannot_hold_every_worker(self):
        body = login_body()
        head = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body))
        # A request that needs a worker; /healthz is answered on the event
        # loop and takes none.
        probe = b"GET /api/auth/registration HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        healthz = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        greedy, other = "127.0.9.1", "127.0.9.2"
        with Server(env={"ORVENTA_MAX_WORKERS": "4", "ORVENTA_MAX_REQUESTS_PER_ADDRESS": "2"}) as srv:
            # Two slow but moving bodies from one address take its share.
            busy = [connect_from(srv, greedy) for _ in range(2)]
            try:
                for s in busy:
                    hold_in_handler(s, body)
                cases = [
                    ("a third request from that address", greedy, probe, 429),
                    ("another address", other, probe, 200),
                    ("a health check from that address", greedy, healthz, 200),
                ]
                for name, source, request, status in cases:
                    with self.subTest(name), connect_from(srv, source) as s:
                        s.sendall(request)
                        answer = read_until_closed(s)
                        self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:200])
                        if status == 429:
                            self.assertIn(b"\r\nRetry-After: 1\r\n", answer)
                            self.assertIn(b"\r\nContent-Type: application/json; charset=utf-8\r\n", answer)
                            self.assertEqual(json.loads(answer.partition(b"\r\n\r\n")[2]),
                                             {"error": "too many requests, try again later"})
                # A refused request with a body still gets its answer.
                with connect_from(srv, greedy) as s:
                    s.sendall(head + body)
                    self.assertTrue(read_until_closed(s).startswith(b"HTTP/1.1 429 "))
                # The slow requests are not harmed; once one ends, the
                # address has room again.
                busy[0].sendall(body[5:])
                done = read_until_closed(busy[0])
                self.assertTrue(done.startswith(b"HTTP/1.1 401 "), done[:200])
                def from_greedy():
                    with connect_from(srv, greedy) as s:
                        s.sendall(probe)
                        return read_until_closed(s)
                answer = answer_after_retries(from_greedy)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])
                busy[1].sendall(body[5:])
                self.assertTrue(read_until_closed(busy[1]).startswith(b"HTTP/1.1 401 "))
            finally:
                for s in busy:
                    s.close()


class SettingsTest(unittest.TestCase):
    def test_malformed_setting_stops_start_up(self):
        cases = [
            ("ORVENTA_IDLE_TIMEOUT", "soon",
             'invalid configuration: ORVENTA_IDLE_TIMEOUT: invalid duration "soon" (examples: 30s, 1500ms, 2m)'),
            ("ORVENTA_MAX_CONNECTIONS", "-1", 'invalid configuration: ORVENTA_MAX_CONNECTIONS: invalid count "-1"'),
        ]
        for name, value, message in cases:
            with self.subTest(name), Server(env={name: value}, wait_ready=False) as srv:
                self.assertEqual(srv.wait_exit(60), 1, srv.stderr_text())
                srv.assert_no_sanitizer_report()
                self.assertEqual(srv.log_lines(), [message])


class HeadLimitTest(ServerTestCase):
    def test_long_header_lines(self):
        cases = [
            ("value of 60000 bytes", b"X-Long: " + b"a" * 60000, 200),
            ("value of 65534 bytes", b"X-Long: " + b"a" * 65534, 431),
            ("value of 100 KiB", b"X-Long: " + b"a" * (100 << 10), 431),
            ("name of 70000 bytes", b"X-" + b"n" * 70000 + b": v", 431),
            ("cookie of 200 KiB", b"Cookie: a=" + b"b" * (200 << 10), 431),
        ]
        for name, line, status in cases:
            with self.subTest(name):
                answer = self.server.raw(b"GET /healthz HTTP/1.1\r\nHost: x\r\n" + line + b"\r\n"
                                         b"Connection: close\r\n\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer[:200])
        self.assertEqual(self.get("/healthz").status, 200)


class SmugglingTest(ServerTestCase):
    # The body of each request holds a second request; it must never be
    # answered.
    SMUGGLED = b"GET /api/nothing-here HTTP/1.1\r\nHost: x\r\n\r\n"

    def test_transfer_codings_other_than_chunked_are_refused(self):
        cases = [
            ("xchunked", [b"Transfer-Encoding: xchunked"], False),
            ("identity", [b"Transfer-Encoding: identity"], False),
            ("chunked, identity", [b"Transfer-Encoding: chunked, identity"], False),
            ("gzip, chunked", [b"Transfer-Encoding: gzip, chunked"], False),
            ("chunked twice in one field", [b"Transfer-Encoding: chunked, chunked"], False),
            ("two fields", [b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked"], False),
            ("empty", [b"Transfer-Encoding: "], False),
            ("xchunked with length", [b"Transfer-Encoding: xchunked", b"Content-Length: %d"], False),
            ("identity with length", [b"Transfer-Encoding: identity", b"Content-Length: %d"], False),
            ("chunked with length", [b"Transfer-Encoding: chunked", b"Content-Length: %d"], False),
            # Controls: a single chunked coding, in any letter case.
            ("chunked", [b"Transfer-Encoding: chunked"], True),
            ("Chunked with spaces", [b"Transfer-Encoding:  Chunked "], True),
        ]
        for name, fields, accepted in cases:
            with self.subTest(name):
                if accepted:
                    body = b"%x\r\n" % len(self.SMUGGLED) + self.SMUGGLED + b"\r\n0\r\n\r\n"
                else:
                    body = self.SMUGGLED
                head = b"POST /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                for f in fields:
                    head += (f % len(body) if b"%d" in f else f) + b"\r\n"
                answer = self.server.raw(head + b"\r\n" + body, timeout=CLOSE_WAIT)
                lines = status_lines(answer)
                self.assertEqual(len(lines), 1, answer[:500])
                if accepted:
                    # Framed correctly: the body stays a body, and the
                    # connection stays open (raw() then times out reading).
                    self.assertNotEqual(lines[0][9:12], b"400", answer[:300])
                else:
                    self.assertEqual(lines[0][:12], b"HTTP/1.1 400", answer[:300])
                    self.assertIn(b"\r\nConnection: close\r\n", answer)
                self.assertNotIn(b'"not found"', answer)


if __name__ == "__main__":
    unittest.main()
