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


if __name__ == "__main__":
    unittest.main()
