"""Hostile requests against the real binary: whatever a client sends, with or
without a token, the service answers it (or drops the connection) and goes on
serving; the health check answers after each."""

import json
import os
import shutil
import socket
import time
import unittest

from harness import Sandbox, parse_responses, raw_exchange

HUGE = 70000


class HostileRequestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        cls.service = cls.box.start()

    @classmethod
    def tearDownClass(cls):
        stopped = cls.service.stop()
        cls.box.close()
        if stopped.returncode != 0:
            raise AssertionError(f"the service did not stop cleanly: {stopped}")

    def exchange(self, data):
        """The one answer to data; the server closed the connection after it."""
        responses = parse_responses(raw_exchange(self.service.port, data))
        self.assertEqual(len(responses), 1, responses)
        return responses[0]

    def assert_still_serving(self):
        self.assertIsNone(self.service.proc.poll(), self.service.stderr)
        self.assertEqual(self.service.request("GET", "/api/health").status, 200)

    def test_header_fields_too_large_for_the_parser(self):
        # Past 65,533 bytes Beast throws instead of failing the read.
        cases = {
            "field value": b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: "
                           + b"a" * HUGE + b"\r\n\r\n",
            "field name": b"GET /api/users HTTP/1.1\r\nHost: x\r\nX-" + b"a" * HUGE
                          + b": 1\r\n\r\n",
            "chunked trailer": b"POST /api/users/bulk HTTP/1.1\r\nHost: x\r\n"
                               + f"Authorization: Bearer {self.box.secret}\r\n".encode()
                               + b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"
                               b"X-Trailer: " + b"a" * HUGE + b"\r\n\r\n",
        }
        for name, data in cases.items():
            with self.subTest(name):
                status, headers, body = self.exchange(data)
                self.assertEqual(status, 431)
                self.assertEqual(body, b"431 Request Header Fields Too Large")
                self.assertEqual(headers.get("connection"), "close")
                self.assert_still_serving()

    def test_a_redirect_too_long_to_send(self):
        for target in (b"//api/health?" + b"q" * HUGE, b"/api/./health?" + b"q" * 9000):
            with self.subTest(len(target)):
                status, headers, body = self.exchange(
                    b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(status, 414)
                self.assertEqual(body, b"414 URI Too Long\n")
                self.assertNotIn("location", headers)
                self.assertEqual(headers.get("connection"), "close")
                self.assert_still_serving()
        # A redirect of ordinary size is still one.
        resp = self.service.request("GET", "//api/health?" + "q" * 1000)
        self.assertEqual(resp.status, 301)
        self.assertEqual(resp.header("Location"), "/api/health?" + "q" * 1000)

    def test_a_redirect_never_leads_to_another_site(self):
        for target, location in (("/\\evil.example/.", "/%5Cevil.example"),
                                 ("//\\evil.example", "/%5Cevil.example")):
            with self.subTest(target):
                resp = self.service.request("GET", target)
                self.assertEqual(resp.status, 301)
                self.assertEqual(resp.header("Location"), location)
                self.assertNotIn(b"\\", resp.body)

    def test_each_route_takes_no_larger_body_than_it_needs(self):
        token = f"Authorization: Bearer {self.box.secret}\r\n".encode()
        bulk = b"POST /api/users/bulk HTTP/1.1\r\nHost: x\r\n" + token
        cases = {
            # Refused from the headers alone: the body is never sent.
            "bulk over 4 MiB": bulk + b"Content-Length: 4194305\r\n\r\n",
            "bulk over 4 MiB in chunks": bulk + b"Transfer-Encoding: chunked\r\n\r\n"
                                         + b"10\r\n" + b" " * 0x10 + b"\r\n"
                                         + b"400000\r\n" + b" " * 16,
            "listing with 64 KiB": b"GET /api/users HTTP/1.1\r\nHost: x\r\n" + token
                                   + b"Content-Length: 65537\r\n\r\n",
            "health with 64 KiB": b"GET /api/health HTTP/1.1\r\nHost: x\r\n"
                                  b"Content-Length: 65537\r\n\r\n",
        }
        # Without a token the token check answers first, as it does for
        # every request with a body: nothing of the body is read either way.
        status, _, _ = self.exchange(b"POST /api/users/bulk HTTP/1.1\r\nHost: x\r\n"
                                     b"Content-Length: 4194305\r\n\r\n")
        self.assertEqual(status, 401)
        for name, data in cases.items():
            with self.subTest(name):
                status, headers, body = self.exchange(data)
                self.assertEqual(status, 413)
                self.assertEqual(body, b"413 Request Entity Too Large")
                self.assertEqual(headers.get("connection"), "close")
        self.assert_still_serving()

        # Up to its limit a bulk body is decoded as before.
        padded = json.dumps({"users": [{"username": "padded", "email": "p@example.org"}],
                             "padding": "p" * (4 * 1024 * 1024 - 200)})
        resp = self.service.api("POST", "/api/users/bulk", padded)
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(json.loads(resp.body)["users"][0]["status"],
                         "validation failed: display_name is required")
        many = "[" + ",".join(["{}"] * 200000) + "]"
        resp = self.service.api("POST", "/api/users/bulk", '{"users": ' + many + "}")
        self.assertEqual(resp.status, 400)
        self.assertEqual(json.loads(resp.body)["error"]["message"],
                         "Batch size too large (max 1000 users)")

    def test_texts_and_groups_are_bounded(self):
        def status_of(user):
            resp = self.service.api("POST", "/api/users/bulk", json.dumps({"users": [user]}))
            self.assertEqual(resp.status, 200, resp)
            return json.loads(resp.body)["users"][0]["status"]

        user = {"username": "u" * 65537, "display_name": "U", "email": "u@example.org"}
        self.assertEqual(status_of(user),
                         "validation failed: username is too long (max 65536 bytes)")
        user = {"username": "v", "display_name": "V", "email": "v@example.org",
                "groups": [""] * 1001}
        self.assertEqual(status_of(user), "validation failed: too many groups (max 1000)")
        self.assertEqual(self.service.api("GET", "/api/users").body, b"[]\n")


class DescriptorLimitTest(unittest.TestCase):
    """Every connection takes a descriptor: about 1,020 idle connections under
    the usual soft limit of 1,024 stalled the health check for 9.8 s."""

    def setUp(self):
        if not shutil.which("prlimit"):
            self.skipTest("util-linux's prlimit is missing")
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def limits(self, service):
        with open(f"/proc/{service.proc.pid}/limits") as f:
            return [line.split()[3:5] for line in f if line.startswith("Max open files")][0]

    def test_the_soft_limit_is_raised_to_the_hard_one(self):
        service = self.box.start(wrapper=["prlimit", "--nofile=256:4096"])
        self.assertEqual(self.limits(service), ["4096", "4096"])

    def test_idle_connections_give_way_to_new_ones(self):
        service = self.box.start(wrapper=["prlimit", "--nofile=256:256"])
        self.assertEqual(self.limits(service), ["256", "256"])
        silent = []
        try:
            for _ in range(400):
                silent.append(socket.create_connection(("127.0.0.1", service.port), timeout=10))
            began = time.monotonic()
            self.assertEqual(service.request("GET", "/api/health", timeout=5).status, 200)
            self.assertLess(time.monotonic() - began, 2.0)
            self.assertLess(len(os.listdir(f"/proc/{service.proc.pid}/fd")), 256)
            # The connections idle the longest went first; the newest stay.
            self.assertEqual(silent[0].recv(1), b"")
            silent[-1].sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(silent[-1].recv(12).startswith(b"HTTP/1.1 200"))
        finally:
            for sock in silent:
                sock.close()
        self.assertEqual(service.stop().returncode, 0)


if __name__ == "__main__":
    unittest.main()
