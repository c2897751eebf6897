"""The HTTP front over real HTTP: health, routing, authentication, listening and shutdown."""

import json
import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import Sandbox, built_from

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: "
FORMAT = "Invalid Authorization header format. Expected: Bearer <token>"


def envelope(code, message):
    return ('{"error": {"code": "%d", "message": "%s"}}' % (code, message)).encode()


class HealthTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def test_health_body_in_utc_and_east_of_utc(self):
        for zone, suffix in (("UTC", "Z"), ("Etc/GMT-2", "+02:00")):
            service = self.box.start(env={"TZ": zone})
            resp = service.request("GET", "/api/health")
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.header("Content-Type"), "application/json")
            self.assertRegex(resp.text, r'^\{"status":"ok","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d'
                             + re.escape(suffix) + r'","version":"' + re.escape(built_from()[0]) + r'"\}\n$')
            head = service.request("HEAD", "/api/health")
            self.assertEqual(head.status, 200)
            self.assertEqual(head.body, b"")
            self.assertEqual(head.header("Content-Length"), str(len(resp.body)))
            self.assertEqual(head.header("Content-Type"), "application/json")
            service.stop()


class RoutingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        cls.service = cls.box.start()

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def check(self, method, path, status, token=None, body=None, allow=None, location=None):
        resp = self.service.request(method, path, token=token)
        self.assertEqual(resp.status, status, f"{method} {path}: {resp}")
        if body is not None:
            self.assertEqual(resp.body, body, f"{method} {path}")
        if allow is not None:
            self.assertEqual(resp.header("Allow"), allow)
        if location is not None:
            self.assertEqual(resp.header("Location"), location)
        return resp

    def test_without_a_token(self):
        secretless = [
            ("GET", "/api/users", 401, envelope(401, "Authorization header required")),
            ("POST", "/api/health", 401, envelope(401, "Authorization header required")),
            ("GET", "/api/nothing/here", 401, envelope(401, "Authorization header required")),
            ("POST", "/", 404, b"404 page not found\n"),
            ("GET", "/health", 404, b"404 page not found\n"),
            ("DELETE", "/other", 404, b"404 page not found\n"),
        ]
        for method, path, status, body in secretless:
            resp = self.check(method, path, status, body=body)
            if status == 404:
                self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")

    def test_with_a_token(self):
        token = self.box.secret
        self.check("POST", "/api/health", 404, token, b"404 page not found\n")
        self.check("GET", "/api/nothing/here", 404, token, b"404 page not found\n")
        self.check("GET", "/api/", 404, token)
        self.check("GET", "/api/users/", 404, token)
        self.check("GET", "/api/users/a/b", 404, token)
        resp = self.check("PUT", "/api/users", 405, token, b"Method Not Allowed\n", allow="GET, HEAD")
        self.assertEqual(resp.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(resp.header("X-Content-Type-Options"), "nosniff")
        self.check("PUT", "/api/users/alice", 405, token, allow="DELETE, GET, HEAD, PATCH")
        self.check("PUT", "/api/users/bulk", 405, token, allow="DELETE, GET, HEAD, PATCH, POST")
        self.check("GET", "/api/users/bulk", 404, token, envelope(404, "User not found"))
        self.check("GET", "/api/users", 200, token, b"[]\n")
        resp = self.check("HEAD", "/api/users", 405, token, b"")
        self.assertEqual(resp.header("Content-Type"), "application/json")

    def test_redirects(self):
        # An extension: the root leads to the web page (the base system answered 404).
        self.check("GET", "/", 302, body=b"Found: /admin/\n", location="/admin/")
        resp = self.check("GET", "/api", 301, location="/api/")
        self.assertIn(b'<a href="/api/">Moved Permanently</a>', resp.body)
        self.check("GET", "/api//health?x=1", 301, location="/api/health?x=1")
        self.check("GET", "/api/users/../health", 301, location="/api/health")
        self.check("HEAD", "/api/./health", 301, body=b"", location="/api/health")
        self.check("POST", "/api", 301, location="/api/")

    def test_every_middleware_message(self):
        cases = [
            ({}, "Authorization header required"),
            ({"Authorization": ""}, "Authorization header required"),
            ({"Authorization": "Basic dXNlcjpwYXNz"}, FORMAT),
            ({"Authorization": "Bearer  " + self.box.secret}, FORMAT),
            ({"Authorization": "Bearer\t" + self.box.secret}, FORMAT),
            ({"Authorization": "Bearer"}, FORMAT),
            ({"Authorization": "Bearer "}, FORMAT),
            ({"Authorization": "Bearer a b"}, FORMAT),
            ({"Authorization": "Bearer wrong"}, "Invalid or expired token"),
        ]
        for headers, message in cases:
            resp = self.service.request("GET", "/api/users", headers=headers)
            self.assertEqual(resp.status, 401, headers)
            self.assertEqual(resp.body, envelope(401, message), headers)
            self.assertEqual(resp.header("Content-Type"), "application/json")
            self.assertIsNone(resp.header("WWW-Authenticate"))
        for scheme in ("Bearer", "bearer", "BEARER"):
            resp = self.service.request("GET", "/api/users",
                                        headers={"Authorization": f"{scheme} {self.box.secret}"})
            self.assertEqual(resp.status, 200, scheme)


class ListenAndStopTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def test_port_in_use_is_fatal_after_the_start_line(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            service = self.box.start(wait=False, port=port)
            service.proc.wait(timeout=30)
        self.assertEqual(service.proc.returncode, 1)
        lines = service.stderr.splitlines()
        self.assertRegex(lines[-2], "^" + LOG_PREFIX + f"Starting API server on 127.0.0.1:{port}$")
        self.assertRegex(lines[-1], "^" + LOG_PREFIX + re.escape(
            f"HTTP server error: listen tcp 127.0.0.1:{port}: bind: address already in use") + "$")
        self.assertEqual(self.box.query("SELECT version FROM schema_migrations"),
                         [(1,), (2,), (3,), (4,), (5,), (6,), (7,), (8,), (9,), (10,)])

    def test_sigterm_waits_for_a_request_in_progress(self):
        service = self.box.start(env={"STANDIN_AUTHELIA_SLEEP": "2"})
        result = {}

        def create():
            body = json.dumps({"users": [{"username": "slow", "display_name": "S",
                                          "email": "s@example.org"}]})
            result["resp"] = service.api("POST", "/api/users/bulk", body=body)

        worker = threading.Thread(target=create)
        worker.start()
        time.sleep(0.7)
        service.proc.send_signal(signal.SIGTERM)
        time.sleep(0.2)
        service.proc.send_signal(signal.SIGINT)  # a second signal changes nothing
        worker.join(30)
        stopped = service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        self.assertEqual(result["resp"].status, 200)
        self.assertEqual(json.loads(result["resp"].body)["created"], 1)
        lines = stopped.stderr.splitlines()
        self.assertRegex(lines[-2], "^" + LOG_PREFIX + "Shutting down server...$")
        self.assertRegex(lines[-1], "^" + LOG_PREFIX + "Server stopped$")
        self.assertEqual(self.box.query("SELECT username FROM users"), [("slow",)])

    def test_a_request_outlasting_the_shutdown_deadline_fails_the_stop(self):
        service = self.box.start(env={"STANDIN_AUTHELIA_SLEEP": "45"})
        worker = threading.Thread(target=lambda: service.request(
            "POST", "/api/users/bulk", token=self.box.secret, timeout=60,
            body=json.dumps({"users": [{"username": "late", "display_name": "L", "email": "l@x"}]})))
        worker.daemon = True
        worker.start()
        time.sleep(0.7)
        self.assert_stop_fails_at_the_deadline(service, "context deadline exceeded")

    def assert_stop_fails_at_the_deadline(self, service, reason):
        started = time.monotonic()
        stopped = service.stop(timeout=60)
        waited = time.monotonic() - started
        self.assertEqual(stopped.returncode, 1, stopped)
        self.assertGreaterEqual(waited, 29)
        lines = stopped.stderr.splitlines()
        self.assertRegex(lines[-1], "^" + LOG_PREFIX + "Server shutdown failed: " + reason + "$")

    def test_a_last_sync_outlasting_the_shutdown_deadline_fails_the_stop(self):
        # Without watch each sync reloads Authelia; here the reload hangs, so
        # the sync asked for last is still running at the deadline and may
        # still write the users file: the stop must not report success.
        hold = self.box.write("systemctl-hold", "")
        self.addCleanup(lambda: os.path.exists(hold) and os.remove(hold))
        service = self.box.start(env={"STANDIN_SYSTEMCTL_HOLD": hold,
                                      "STANDIN_AUTHELIA_MODE": "fixed"})
        created = service.api("POST", "/api/users/bulk", json.dumps(
            {"users": [{"username": "last", "display_name": "L", "email": "l@x"}]}))
        self.assertEqual(created.status, 200)
        service.wait_for(lambda: "systemctl restart authelia" in self.box.calls(), what="reload")
        self.assert_stop_fails_at_the_deadline(
            service, "the last sync did not finish before the deadline")

    def test_stop_while_idle_and_a_new_listener_refused(self):
        service = self.box.start()
        stopped = service.stop(signal.SIGINT)
        self.assertEqual(stopped.returncode, 0, stopped)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", service.port), timeout=2)


if __name__ == "__main__":
    unittest.main()
