"""Hostile requests against the real binary: whatever a client sends, with or
without a token, the service answers it (or drops the connection) and goes on
serving; the health check answers after each."""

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
                               b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n"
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


if __name__ == "__main__":
    unittest.main()
