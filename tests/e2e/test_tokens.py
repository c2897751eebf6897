"""Named administrator tokens over the command line and real HTTP: create,
list, use, revoke; the bootstrap secret until it is revoked; refusals of
malformed, unknown and overlong tokens; the limit on failed attempts; and the
specified 401 and 500 answers."""

import json
import os
import re
import socket
import stat
import threading
import unittest

from harness import Sandbox

TOKEN = re.compile(r"qv_([0-9a-f]{16})_([A-Za-z0-9_-]{43})")
INVALID = b'{"error": {"code": "401", "message": "Invalid or expired token"}}'


def database_bytes(box):
    """Every byte of the sandbox's database files: the file and its journals."""
    data = b""
    for suffix in ("", "-wal", "-journal"):
        path = box.db_path + suffix
        if os.path.exists(path):
            with open(path, "rb") as f:
                data += f.read()
    return data


def bootstrapped():
    box = Sandbox()
    result = box.run("-bootstrap")
    assert result.returncode == 0, result
    return box


class TokenCommandTest(unittest.TestCase):
    def setUp(self):
        self.box = bootstrapped()
        self.addCleanup(self.box.close)

    def create(self, name):
        result = self.box.run("token", "create", name)
        self.assertEqual(result.returncode, 0, result)
        self.assertRegex(result.stdout, r"^qv_[0-9a-f]{16}_[A-Za-z0-9_-]{43}\n$")
        return result.stdout.strip()

    def database_bytes(self):
        return database_bytes(self.box)

    def test_create_prints_the_token_alone_and_stores_only_a_hash_of_its_secret(self):
        token = self.create("ci")
        token_id, secret = TOKEN.fullmatch(token).groups()
        rows = self.box.query("SELECT a.name, a.token_hash, t.token_id FROM api_admins a "
                              "JOIN api_admin_tokens t ON t.admin_id = a.id")
        self.assertEqual(len(rows), 1)
        name, token_hash, stored_id = rows[0]
        self.assertEqual((name, stored_id), ("ci", token_id))
        self.assertTrue(token_hash.startswith("$2a$10$") and len(token_hash) == 60, token_hash)
        data = self.database_bytes()
        self.assertNotIn(secret.encode(), data)
        self.assertNotIn(token.encode(), data)
        self.assertNotEqual(self.create("ops"), token)

    def test_refused_names_print_nothing_on_stdout(self):
        self.create("ci")
        for name, message in (("ci", "a token named ci already exists"),
                              ("bootstrap_admin", "bootstrap_admin belongs to the session secret"),
                              ("", "invalid name"), ("a b", "invalid name"), ("x" * 65, "invalid name"),
                              ("é", "invalid name"), ("a/b", "invalid name")):
            result = self.box.run("token", "create", name)
            self.assertEqual(result.returncode, 1, result)
            self.assertEqual(result.stdout, "")
            self.assertIn(message, result.stderr)
        self.assertEqual(self.box.query("SELECT count(*) FROM api_admins"), [(2,)])

    def test_list_shows_names_ids_and_times_but_no_secret(self):
        token = self.create("ci")
        result = self.box.run("token", "list")
        self.assertEqual(result.returncode, 0, result)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["NAME", "ID", "CREATED", "LAST", "USED"])
        self.assertEqual(lines[1].split()[0::1][:2], ["bootstrap_admin", "-"])
        self.assertEqual(lines[1].split()[-1], "never")
        self.assertEqual(lines[2].split()[:2], ["ci", TOKEN.fullmatch(token).group(1)])
        self.assertRegex(lines[2].split()[2], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertNotIn(TOKEN.fullmatch(token).group(2), result.stdout)
        self.assertNotIn("$2a$", result.stdout)

    def test_revoke_and_the_warning_when_no_token_remains(self):
        self.create("ci")
        missing = self.box.run("token", "revoke", "nobody")
        self.assertEqual((missing.returncode, missing.stdout), (1, ""))
        self.assertIn('no token named "nobody"', missing.stderr)
        first = self.box.run("token", "revoke", "bootstrap_admin")
        self.assertEqual(first.returncode, 0, first)
        self.assertNotIn("No administrator token remains", first.stderr)
        last = self.box.run("token", "revoke", "ci")
        self.assertEqual(last.returncode, 0, last)
        self.assertIn("No administrator token remains", last.stderr)
        self.assertEqual(self.box.query("SELECT count(*) FROM api_admin_tokens"), [(0,)])

    def test_wrong_command_lines_print_the_usage(self):
        for args in (("token",), ("token", "create"), ("token", "list", "x"), ("token", "drop", "x")):
            result = self.box.run(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertEqual(result.stdout, "")
            self.assertIn("usage: quorvane -db PATH token create NAME", result.stderr)

    def test_a_missing_database_is_not_created(self):
        result = self.box.run("-db", self.box.path("typo.db"), "token", "create", "ci", base=False)
        self.assertEqual((result.returncode, result.stdout), (1, ""), result)
        self.assertIn("no database at", result.stderr)
        self.assertFalse(os.path.exists(self.box.path("typo.db")))

    def test_the_database_keeps_its_mode(self):
        os.chmod(self.box.db_path, 0o600)
        self.create("ci")
        self.assertEqual(stat.S_IMODE(os.stat(self.box.db_path).st_mode), 0o600)

    def test_an_older_database_is_migrated_with_the_lines_on_stderr(self):
        with self.box.db() as conn:
            conn.execute("DROP TABLE api_admin_tokens")
            conn.execute("DROP TABLE audit_log")
            # A database of version 1 has the audit trail's later column neither.
            conn.execute("DELETE FROM schema_migrations WHERE version IN (2, 5)")
        token = self.create("ci")
        self.assertTrue(TOKEN.fullmatch(token))
        self.assertEqual(self.box.query("SELECT version FROM schema_migrations ORDER BY version"),
                         [(1,), (2,), (3,), (4,), (5,), (6,), (7,), (8,), (9,)])


class TokenServiceTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.service = self.box.start()

    def create(self, name):
        result = self.box.run("token", "create", name)
        self.assertEqual(result.returncode, 0, result)
        return result.stdout.strip()

    def status(self, token, path="/api/users"):
        return self.service.request("GET", path, token=token).status

    def test_create_use_revoke_while_the_service_runs(self):
        token = self.create("ci")
        self.assertEqual(self.status(token), 200)
        self.assertEqual(self.status(token), 200)  # remembered
        listed = self.box.run("token", "list").stdout.splitlines()
        self.assertRegex(listed[2], r"^ci\s+[0-9a-f]{16}\s+\S+Z\s+\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(self.box.run("token", "revoke", "ci").returncode, 0)
        resp = self.service.request("GET", "/api/users", token=token)
        self.assertEqual((resp.status, resp.body), (401, INVALID))
        self.assertEqual(self.status(self.box.secret), 200)

    def test_the_bootstrap_secret_works_until_it_is_revoked(self):
        token = self.create("ci")
        self.assertEqual(self.status(self.box.secret), 200)
        self.assertEqual(self.box.run("token", "revoke", "bootstrap_admin").returncode, 0)
        self.assertEqual(self.status(self.box.secret), 401)
        self.assertEqual(self.status(token), 200)
        # a restart does not bring it back while a named token exists
        self.service.stop()
        self.service = self.box.start()
        self.assertEqual(self.status(self.box.secret), 401)
        self.assertEqual(self.status(token), 200)

    def test_twenty_tokens_each_work_and_are_recorded_by_name(self):
        tokens = {f"t{i:02d}": self.create(f"t{i:02d}") for i in range(20)}
        for name, token in tokens.items():
            resp = self.service.request("DELETE", f"/api/users/nobody-{name}", token=token)
            self.assertEqual(resp.status, 404)
        actors = self.box.query("SELECT actor, username FROM audit_log ORDER BY id")
        self.assertEqual(actors, [(name, f"nobody-{name}") for name in tokens])
        self.assertEqual(self.status(self.box.secret), 200)

    def test_malformed_unknown_and_overlong_tokens_are_refused(self):
        token = self.create("ci")
        token_id, secret = TOKEN.fullmatch(token).groups()
        # verified before the refusals, so their count does not stop it
        self.assertEqual(self.status(token), 200)
        refused = [
            "qv_",
            "qv_" + token_id,
            token[:-1],
            token + "A",
            "qv_" + "0" * 16 + "_" + secret,           # unknown id
            "qv_" + token_id + "_" + "A" * 43,          # known id, wrong secret
            token.upper(),
            self.box.secret + "x" * 60,                 # over 72 bytes, starts with the secret
            "x" * 8000,                                 # very long headers
            "qv_" + token_id + "_" + "A" * 60000,
        ]
        for wrong in refused:
            resp = self.service.request("GET", "/api/users", token=wrong)
            self.assertEqual((resp.status, resp.body), (401, INVALID), wrong[:80])
        self.assertEqual(self.status(token), 200)

    def test_too_many_failures_from_one_address_get_429_without_hashing(self):
        token = self.create("ci")
        self.assertEqual(self.status(token), 200)  # verified before the flood
        for _ in range(10):
            self.assertEqual(self.status("wrong"), 401)
        resp = self.service.request("GET", "/api/users", token="wrong")
        self.assertEqual(resp.status, 429)
        self.assertEqual(json.loads(resp.body)["error"]["message"],
                         "Too many failed authentication attempts")
        self.assertTrue(1 <= int(resp.header("Retry-After")) <= 60)
        # the session secret, never verified yet, would need hashing
        self.assertEqual(self.status(self.box.secret), 429)
        self.assertEqual(self.status(token), 200)
        # refusals that need no hashing keep their messages
        resp = self.service.request("GET", "/api/users")
        self.assertEqual(resp.status, 401)
        self.assertIn(b"Authorization header required", resp.body)
        self.assertEqual(self.service.request("GET", "/api/health").status, 200)

    def test_a_table_dropped_while_the_service_runs_is_the_specified_500(self):
        self.assertEqual(self.status(self.box.secret), 200)  # the connection knows the table
        with self.box.db() as conn:
            conn.execute("DROP TABLE api_admins")
        resp = self.service.request("GET", "/api/users", token=self.box.secret)
        self.assertEqual(resp.status, 500)
        self.assertEqual(resp.body, b'{"error": {"code": "500", "message": "Internal server error"}}')
        self.service.wait_for(lambda: "Token validation error" in self.service.stdout,
                              what="the validation line")
        self.assertIn("Token validation error: failed to query admin tokens: no such table: api_admins\n",
                      self.service.stdout)
        self.assertNotIn(self.box.secret, self.service.stdout + self.service.stderr)


class BeforeTheBodyTest(unittest.TestCase):
    """A request with a body is decided on its headers: without a valid token
    the answer comes before any of the body is sent, and the connection
    closes; routing answers that come before the token check keep their
    place."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.service = self.box.start()

    def headers_only(self, head, length=60 * 1024 * 1024):
        """Sends the request line and headers of a large body, never the body;
        returns the whole answer (up to the server's close)."""
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=20) as sock:
            sock.sendall((head + f"Content-Length: {length}\r\n\r\n").encode())
            answer = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return answer
                answer += chunk

    def memory_kib(self, field):
        with open(f"/proc/{self.service.proc.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def test_refusals_come_before_the_body_and_close(self):
        cases = [
            ("POST /api/users/bulk HTTP/1.1\r\nHost: x\r\n", b"401", b"Authorization header required"),
            ("POST /api/users/bulk HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n",
             b"401", b"Invalid or expired token"),
            ("POST /api/users/bulk HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n",
             b"401", b"Authorization header required"),
            ("POST /api/health HTTP/1.1\r\nHost: x\r\n", b"401", b"Authorization header required"),
            ("PUT /api/nothing HTTP/1.1\r\nHost: x\r\nAuthorization: Basic eDp5\r\n", b"401",
             b"Invalid Authorization header format"),
            # routing before the token check: 301 for a path not in clean form and for /api
            ("POST /api//users/bulk HTTP/1.1\r\nHost: x\r\n", b"301", b"/api/users/bulk"),
            ("POST /api HTTP/1.1\r\nHost: x\r\n", b"301", b"/api/"),
            # and 404 outside /api/, with no token
            ("POST /elsewhere HTTP/1.1\r\nHost: x\r\n", b"404", b"404 page not found"),
        ]
        for head, status, text in cases:
            answer = self.headers_only(head)
            self.assertTrue(answer.startswith(b"HTTP/1.1 " + status), (head, answer[:200]))
            self.assertIn(text, answer, head)
            self.assertIn(b"Connection: close", answer, head)
            self.assertNotIn(b"100 Continue", answer, head)
        self.assertEqual(self.service.request("GET", "/api/health").status, 200)

    def test_with_a_valid_token_the_body_is_read_and_served(self):
        body = json.dumps({"users": [{"username": "early", "display_name": "E",
                                      "email": "e@example.org"}]}).encode()
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=20) as sock:
            sock.sendall(("POST /api/users/bulk HTTP/1.1\r\nHost: x\r\n"
                          f"Authorization: Bearer {self.box.secret}\r\n"
                          "Content-Type: application/json\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n").encode())
            sock.settimeout(0.5)
            with self.assertRaises(socket.timeout):  # nothing to answer before the body
                sock.recv(1)
            sock.settimeout(20)
            sock.sendall(body)
            answer = sock.recv(65536)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
        self.assertIn(b'"created":1', answer)
        self.assertEqual(self.box.query("SELECT actor, action, username FROM audit_log "
                                        "WHERE username = 'early'"),
                         [("bootstrap_admin", "create", "early")])

    def test_many_large_bodies_without_a_token_are_never_held(self):
        """Clients that push 60 MiB bodies without a token: each is answered
        401 from its headers and the bodies are never held."""
        chunk = b"[" + b"0," * (512 * 1024)
        length = 60 * 1024 * 1024

        def push(results):
            try:
                with socket.create_connection(("127.0.0.1", self.service.port), timeout=20) as sock:
                    sock.sendall(b"POST /api/users/bulk HTTP/1.1\r\nHost: x\r\n"
                                 + f"Content-Length: {length}\r\n\r\n".encode())
                    sent = 0
                    try:
                        while sent < length:
                            sock.sendall(chunk)
                            sent += len(chunk)
                    except OSError:
                        pass  # the server closed after its answer
                    try:
                        results.append(sock.recv(200))
                    except OSError:
                        results.append(b"reset")
            except OSError as error:
                results.append(repr(error).encode())

        peak_before = self.memory_kib("VmHWM")
        results = []
        threads = [threading.Thread(target=push, args=(results,)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(results), 8)
        # Each client was answered 401 (or, when its write raced the close,
        # saw the connection reset); none was served.
        for answer in results:
            self.assertTrue(answer.startswith(b"HTTP/1.1 401") or answer in (b"", b"reset"), answer)
        # the peak resident size: what the service ever held at once
        self.assertLess(self.memory_kib("VmHWM") - peak_before, 64 * 1024)
        self.assertEqual(self.service.request("GET", "/api/health").status, 200)


if __name__ == "__main__":
    unittest.main()
