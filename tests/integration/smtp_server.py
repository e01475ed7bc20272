"""A small SMTP server for the tests (standard library only).

Run as a process:

    python3 smtp_server.py --host 127.0.0.1 --out messages.jsonl [options]

It prints "listening <port>" once bound and appends one JSON line per
delivered message (envelope sender, recipients, data, login) to --out, and
one line per session summary ("commands") so tests can see what a client
sent. Options:

    --port N            port (0 picks a free one)
    --refuse-sender     answer MAIL FROM with 550
    --auth              advertise AUTH PLAIN and accept any PLAIN login
    --starttls CERT KEY advertise STARTTLS and upgrade with this certificate
"""

import argparse
import base64
import json
import socketserver
import ssl
import sys
import threading


class Handler(socketserver.StreamRequestHandler):
    timeout = 30

    def setup(self):
        super().setup()
        self.cfg = self.server.cfg
        self.tls = False

    def send(self, line):
        self.wfile.write((line + "\r\n").encode("utf-8"))
        self.wfile.flush()

    def readline(self):
        line = self.rfile.readline(65536)
        if not line:
            return None
        return line.decode("utf-8", errors="replace").rstrip("\r\n")

    def record(self, entry):
        with self.server.lock:
            with open(self.cfg.out, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def upgrade(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cfg.starttls[0], self.cfg.starttls[1])
        self.connection = ctx.wrap_socket(self.connection, server_side=True)
        self.rfile = self.connection.makefile("rb")
        self.wfile = self.connection.makefile("wb")
        self.tls = True

    def handle(self):
        commands = []
        mail_from, rcpts, login = None, [], None
        try:
            self.send("220 test-smtp ready")
            while True:
                line = self.readline()
                if line is None:
                    break
                verb = line.split(" ", 1)[0].upper()
                # Never keep the credentials of AUTH in the command log.
                commands.append(verb if verb == "AUTH" else line)
                if verb in ("EHLO", "HELO"):
                    caps = ["250-test-smtp"]
                    if self.cfg.starttls and not self.tls:
                        caps.append("250-STARTTLS")
                    if self.cfg.auth:
                        caps.append("250-AUTH PLAIN")
                    caps.append("250 8BITMIME")
                    for c in caps:
                        self.send(c)
                elif verb == "STARTTLS" and self.cfg.starttls and not self.tls:
                    self.send("220 go ahead")
                    try:
                        self.upgrade()
                    except (ssl.SSLError, OSError):
                        commands.append("TLS-FAILED")
                        break
                elif verb == "AUTH" and self.cfg.auth:
                    parts = line.split(" ")
                    if len(parts) < 2 or parts[1].upper() != "PLAIN":
                        self.send("504 unsupported mechanism")
                        continue
                    if len(parts) >= 3:
                        blob = parts[2]
                    else:
                        self.send("334 ")
                        blob = self.readline() or ""
                    try:
                        fields = base64.b64decode(blob).decode("utf-8").split("\0")
                    except ValueError:
                        self.send("501 bad encoding")
                        continue
                    login = {"authzid": fields[0], "user": fields[1], "password": fields[2],
                             "tls": self.tls}
                    self.send("235 authenticated")
                elif verb == "MAIL":
                    if self.cfg.refuse_sender:
                        self.send("550 5.7.1 sender refused")
                        continue
                    mail_from = line.split(":", 1)[1].strip()
                    rcpts = []
                    self.send("250 ok")
                elif verb == "RCPT":
                    rcpts.append(line.split(":", 1)[1].strip())
                    self.send("250 ok")
                elif verb == "DATA":
                    self.send("354 end with <CRLF>.<CRLF>")
                    data = b""
                    while True:
                        raw = self.rfile.readline(1 << 20)
                        if not raw or raw == b".\r\n":
                            break
                        if raw.startswith(b".."):
                            raw = raw[1:]
                        data += raw
                    self.record({"kind": "message", "mail_from": mail_from, "rcpt_tos": rcpts,
                                 "data": data.decode("utf-8", errors="replace"), "login": login,
                                 "tls": self.tls})
                    self.send("250 queued")
                elif verb == "RSET":
                    mail_from, rcpts = None, []
                    self.send("250 ok")
                elif verb == "NOOP":
                    self.send("250 ok")
                elif verb == "QUIT":
                    self.send("221 bye")
                    break
                else:
                    self.send("502 command not implemented")
        except (OSError, ssl.SSLError):
            pass
        finally:
            self.record({"kind": "session", "commands": commands})


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--out", required=True)
    p.add_argument("--refuse-sender", action="store_true")
    p.add_argument("--auth", action="store_true")
    p.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"))
    cfg = p.parse_args()
    srv = Server((cfg.host, cfg.port), Handler)
    srv.cfg = cfg
    srv.lock = threading.Lock()
    print("listening %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
