"""Slow and abusive clients: connections that trickle their headers or body
one byte a second or say nothing are closed by the read timeout while the
health check keeps answering; oversized and malformed requests get their
answers and lose their connection; pipelined requests are answered in order;
a client that never reads its response loses its connection at the write
timeout (long form only)."""

import asyncio
import json
import socket
import threading
import time
import unittest

import reliability as r
from harness import parse_responses, raw_exchange

READ_TIMEOUT = 10
WRITE_TIMEOUT = 30
# The checks are about who closes a connection, not how punctually: a busy
# machine may delay the server's timer by seconds. A trickling client would
# outlast these bounds by far if the timeout did not close it (a header
# trickles for 60 s, a silent client waits three read timeouts), so they still
# tell the two apart; the measured times are reported as FIGURES.
READ_BOUND = 2 * READ_TIMEOUT
WRITE_BOUND = 2 * WRITE_TIMEOUT
# A health check that waited for the slow connections would take a read
# timeout; this one gives up well before.
HEALTH_TIMEOUT = READ_TIMEOUT / 2


async def slow_client(port, kind, token):
    """Opens a connection and misbehaves until the server closes it; returns
    (seconds the connection lasted, whether the server closed it, bytes the
    server sent). A trickled body comes with a valid token: without one the
    request is refused from its headers, before any of the body is read."""
    # taken before the connection exists: the server's timer cannot start earlier
    opened = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    if kind == "header":
        trickle = b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"z" * 60
    elif kind == "body":
        writer.write(b"POST /api/users/bulk HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n"
                     + f"Authorization: Bearer {token}\r\n\r\n".encode())
        trickle = b"{" * 60
    else:
        trickle = b""
    received = bytearray()

    async def read_until_closed():
        while True:
            chunk = await reader.read(4096)
            if not chunk:
                return
            received.extend(chunk)

    reading = asyncio.ensure_future(read_until_closed())
    closed_by_server = False
    try:
        for byte in trickle:
            if reading.done():
                break
            writer.write(bytes([byte]))
            await writer.drain()
            await asyncio.wait([reading], timeout=1)
        await asyncio.wait_for(reading, timeout=3 * READ_TIMEOUT)
        closed_by_server = True
    except (ConnectionError, OSError) as failure:
        # a reset is the server closing too; giving up waiting is not
        closed_by_server = isinstance(failure, ConnectionError)
    lasted = time.monotonic() - opened
    reading.cancel()
    writer.close()
    return lasted, closed_by_server, bytes(received)


async def attack(port, count, token):
    kinds = ["header", "body", "silent"]
    results = await asyncio.gather(*(slow_client(port, kinds[i % 3], token)
                                     for i in range(count)))
    return [(kinds[i % 3],) + result for i, result in enumerate(results)]


class SlowClientsTest(unittest.TestCase):
    def setUp(self):
        self.box = r.sandbox(watch=True)
        self.addCleanup(self.box.close)
        self.secrets = r.Secrets(self.box)
        count = r.long_or_short(150, 500)
        r.raise_fd_limit(4 * count + 256)
        self.service = self.box.start(env=r.SERVICE_ENV)

    def tearDown(self):
        stopped = self.service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        self.secrets.check(self, [self.service])

    def poll_health(self, stop, latencies, statuses):
        while not stop.is_set():
            began = time.monotonic()
            try:
                resp = self.service.request("GET", "/api/health", timeout=HEALTH_TIMEOUT)
                statuses.append(resp.status)
            except OSError as failure:
                statuses.append(repr(failure))
            latencies.append(time.monotonic() - began)
            stop.wait(0.2)

    def test_trickling_and_silent_connections_are_closed(self):
        count = r.long_or_short(150, 500)
        pid = self.service.proc.pid
        sockets_before = r.socket_count(pid)
        stop, latencies, statuses = threading.Event(), [], []
        poller = threading.Thread(target=self.poll_health, args=(stop, latencies, statuses))
        poller.start()
        try:
            results = asyncio.run(attack(self.service.port, count, self.box.secret))
        finally:
            stop.set()
            poller.join()

        self.assertEqual(len(results), count)
        for kind, lasted, closed_by_server, received in results:
            self.assertTrue(closed_by_server, f"{kind} client was not closed by the server")
            # the server's timer starts after the client's clock: never early
            self.assertGreaterEqual(lasted, READ_TIMEOUT - 0.1, kind)
            self.assertLess(lasted, READ_BOUND, f"{kind} client outlived the read timeout")
            self.assertEqual(received, b"", f"{kind} client got an answer")
        # every poll answered within HEALTH_TIMEOUT: none waited for the slow ones
        self.assertEqual(set(statuses), {200}, statuses)
        # (the token checks of the trickled bodies open database connections,
        # some of which stay in the pool: only sockets are counted)
        self.service.wait_for(lambda: r.socket_count(pid) <= sockets_before + 2, timeout=30,
                              what="the connections' descriptors to be closed")
        longest = max(lasted for _, lasted, _, _ in results)
        r.summary(f"slow clients: {count} trickling or silent connections all closed by the "
                  f"{READ_TIMEOUT} s read timeout (longest {longest:.2f} s); health answered "
                  f"{len(latencies)} polls meanwhile, slowest {max(latencies) * 1000:.0f} ms")

    def test_oversized_and_malformed_requests(self):
        port = self.service.port
        big_header = (b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20)
                      + b"\r\n\r\n")
        huge_body = (b"POST /api/users/bulk HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Length: 67108865\r\n\r\n{\"users\":[")
        cases = [
            ("header over 1 MiB", big_header, 431),
            ("body over 64 MiB, announced", huge_body, 413),
            ("no version", b"GET /api/health\r\n\r\n", 400),
            ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400),
            ("bad method", b"G(T /api/health HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("bad version", b"GET /api/health HTTP/X.Y\r\nHost: x\r\n\r\n", 400),
            ("space in target", b"GET /api/ health HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("bad header line", b"GET /api/health HTTP/1.1\r\nHost x\r\n\r\n", 400),
            ("bad content length", b"POST /api/users/bulk HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
             400),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                received = raw_exchange(port, data)
                responses = parse_responses(received)
                # One answer, then the server closed the connection.
                self.assertEqual(len(responses), 1, received[:200])
                self.assertEqual(responses[0][0], status)
                self.assertEqual(responses[0][1].get("connection"), "close")
                self.secrets.answer(status, responses[0][2])
        self.assertEqual(self.service.request("GET", "/api/health").status, 200)
        r.summary(f"abusive requests: {len(cases)} oversized or malformed requests answered "
                  f"431/413/400 and their connections closed")

    def test_refusals_do_not_echo_secrets(self):
        secret = self.box.secret
        refused = [
            ("GET", "/api/users", {"Authorization": f"Bearer {secret}x"}, None, 401),
            ("GET", "/api/users", {"Authorization": f"Bearer {secret[:-1]}"}, None, 401),
            ("GET", "/api/users", {"Authorization": f"Basic {secret}"}, None, 401),
            ("GET", "/api/users", {"Authorization": secret}, None, 401),
            ("GET", "/api/users", {"Authorization": f"Bearer {secret} {secret}"}, None, 401),
            ("GET", "/api/users", {"Authorization": f"Bearer {r.SMTP_PASSWORD}"}, None, 401),
            ("DELETE", f"/api/users/{secret}", {"Authorization": f"Bearer {secret}"}, None, 404),
            ("POST", "/api/users/bulk", {"Authorization": f"Bearer {secret}"},
             f'{{"users": [{{"username": {secret}}}]}}', 400),
            ("POST", "/api/users/bulk", {"Authorization": f"Bearer {secret}"},
             f'{{"users": "{secret}"}}', 400),
            ("POST", "/api/users/bulk", {"Authorization": f"Bearer {secret}"},
             f'{{"users": [{{"username": "{secret}", "email": "{r.SMTP_PASSWORD}"}}]}}', 200),
        ]
        for method, path, headers, body, status in refused:
            with self.subTest(f"{method} {path} {headers} {body}"):
                resp = self.service.request(method, path, body=body, headers=headers)
                self.assertEqual(resp.status, status, resp)
                if status == 200:
                    entry = json.loads(resp.body)["users"][0]
                    self.assertEqual(entry["status"], "validation failed: display_name is required")
                else:
                    self.secrets.answer(resp.status, resp.body)
        r.summary(f"refusals: {len(refused)} refused requests carrying secrets answered "
                  f"without echoing them")

    def test_pipelined_requests_are_answered_in_order(self):
        # a second user, so that pipeone is not the last one (which stays)
        with self.box.db() as conn:
            conn.execute("INSERT INTO users (username, displayname, email, password_hash) "
                         "VALUES ('keeper', 'K', 'k@example.org', 'x')")
        auth = f"Authorization: Bearer {self.box.secret}\r\n".encode()
        body = r.bulk_body(["pipeone"]).encode()
        requests = [
            b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST /api/users/bulk HTTP/1.1\r\nHost: x\r\n" + auth
            + b"Content-Length: %d\r\n\r\n" % len(body) + body,
            b"GET /api/users/pipeone HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n",
            b"GET /api/users/nobody HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n",
            b"DELETE /api/users/pipeone HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n",
            b"GET /api/users HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + b"\r\n",
        ]
        responses = parse_responses(raw_exchange(self.service.port, b"".join(requests), timeout=30))
        for status, _, body in responses:
            self.secrets.answer(status, body)
        self.assertEqual([status for status, _, _ in responses], [200, 200, 200, 404, 200, 200])
        bodies = [json.loads(body) for _, _, body in responses]
        self.assertEqual(bodies[0]["status"], "ok")
        self.assertEqual(bodies[1]["users"][0]["status"], "created (email failed)")
        self.assertEqual(bodies[2]["username"], "pipeone")
        self.assertEqual(bodies[3], {"error": {"code": "404", "message": "User not found"}})
        self.assertEqual(bodies[4]["message"], "User pipeone deleted")
        self.assertEqual([user["username"] for user in bodies[5]], ["keeper"])
        r.summary(f"pipelining: {len(requests)} requests in one write answered in order")

    @unittest.skipUnless(r.SOAK_SECONDS, "long form only (make soak): takes the 30 s write timeout")
    def test_a_client_that_never_reads_loses_its_connection(self):
        # Enough users that the list fills both sockets' buffers.
        with self.box.db() as conn:
            conn.executemany(
                "INSERT INTO users (username, displayname, email, password_hash, groups) "
                "VALUES (?, ?, ?, ?, '[\"reader\"]')",
                [(f"reader{i:05d}", "R" * 200, f"reader{i}@example.org", r.FIXED_DIGEST)
                 for i in range(20000)])
        pid = self.service.proc.pid
        fds_before = r.fd_count(pid)
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", self.service.port))
        sock.sendall(f"GET /api/users HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                     f"{self.box.secret}\r\n\r\n".encode())
        sent = time.monotonic()
        self.service.wait_for(lambda: r.fd_count(pid) > fds_before, timeout=30,
                              what="the connection")
        self.service.wait_for(lambda: r.fd_count(pid) <= fds_before, timeout=WRITE_BOUND,
                              what="the write timeout to close the connection")
        closed_after = time.monotonic() - sent
        received = bytearray()
        sock.settimeout(5)
        try:
            while chunk := sock.recv(65536):
                received.extend(chunk)
        except (ConnectionResetError, socket.timeout):
            pass
        sock.close()
        head, _, body = bytes(received).partition(b"\r\n\r\n")
        length = int(parse_responses(head + b"\r\n\r\n")[0][1]["content-length"])
        self.assertLess(len(body), length, "the whole response arrived")
        self.assertGreater(closed_after, WRITE_TIMEOUT - 1)
        self.assertEqual(self.service.request("GET", "/api/health").status, 200)
        r.summary(f"never-reading client: closed after {closed_after:.1f} s with "
                  f"{len(body)} of {length} body bytes sent")


if __name__ == "__main__":
    unittest.main()
