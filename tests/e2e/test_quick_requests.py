"""Requests that need no waiting are answered on the I/O threads: a health
check and lookups with a token verified before answer while every other kind
of work is in progress (bulk creations waiting for slow hashing and the syncs
after them, wrong tokens and first uses of new tokens queueing for bcrypt),
and many connections of such lookups take no handler thread at all."""

import json
import os
import statistics
import threading
import time
import unittest

from harness import Sandbox
from reliability import FIXED_DIGEST, summary

BULK_REQUESTS = 6
IMPORTED = """users:
    alice:
        displayname: Alice
        password: $argon2id$v=19$m=65536,t=3,p=4$YWxpY2VzYWx0$YWxpY2VoYXNo
        email: alice@example.org
        groups: [dev]
"""


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Call(threading.Thread):
    """One request on a thread of its own."""

    def __init__(self, service, method, path, body=None, token=None, headers=None):
        super().__init__(daemon=True)
        self.service = service
        self.args = (method, path, body, headers, token)
        self.response = None

    def run(self):
        method, path, body, headers, token = self.args
        self.response = self.service.request(method, path, body=body, headers=headers,
                                             token=token, timeout=300)

    def result(self):
        self.join(300)
        return self.response


class QuickRequestsTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(users=IMPORTED, watch=True)
        self.addCleanup(self.box.close)
        self.assertEqual(self.box.run("-bootstrap").returncode, 0)
        made = self.box.run("token", "create", "ops")
        self.assertEqual(made.returncode, 0, made)
        self.token = made.stdout.strip()

    def hash_runs(self):
        try:
            with open(os.path.join(self.box.logs, "authelia.log")) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def lookup(self, connection=None, name="alice"):
        if connection is None:
            return self.service.request("GET", f"/api/users/{name}", token=self.token)
        connection.request("GET", f"/api/users/{name}",
                           headers={"Authorization": f"Bearer {self.token}"})
        response = connection.getresponse()
        return response.status, response.read()

    def timed(self, call):
        """The answer of call() and how long it took, in seconds."""
        began = time.monotonic()
        answer = call()
        return answer, time.monotonic() - began

    def test_health_and_lookups_answer_while_bulk_creations_and_token_checks_wait(self):
        # One hash at a time, 3 s each: the bulk creations below take turns
        # for 18 s, each followed by a sync of the users file.
        self.service = self.box.start(env={
            "STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST,
            "STANDIN_AUTHELIA_SLEEP": "3", "QUORVANE_HASH_WORKERS": "1",
            "QUORVANE_TRUSTED_PROXIES": "127.0.0.1"})
        self.assertEqual(self.lookup().status, 200)  # the token is verified once
        # Tokens never used yet: the first request of each runs bcrypt.
        fresh = []
        for i in range(4):
            made = self.box.run("token", "create", f"fresh{i}")
            self.assertEqual(made.returncode, 0, made)
            fresh.append(made.stdout.strip())
        bulk = [Call(self.service, "POST", "/api/users/bulk", json.dumps({"users": [
                    {"username": f"bulk{i}", "display_name": "B", "email": f"bulk{i}@example.org"}
                ]}), token=self.token) for i in range(BULK_REQUESTS)]
        # Wrong tokens from as many addresses: each one is hashed, a few at a time.
        guesses = [Call(self.service, "GET", "/api/users/alice", token=f"wrong-{i}",
                        headers={"X-Forwarded-For": f"198.51.100.{i}"}) for i in range(40)]
        first_uses = [Call(self.service, "GET", "/api/users/alice", token=token)
                      for token in fresh]
        hashed_before = self.hash_runs()
        for call in bulk + guesses + first_uses:
            call.start()
        self.service.wait_for(lambda: self.hash_runs() > hashed_before, what="the first hash run")

        health_times, lookup_times = [], []
        began = time.monotonic()
        for _ in range(20):
            answer, took = self.timed(lambda: self.service.request("GET", "/api/health"))
            self.assertEqual(answer.status, 200)
            health_times.append(took)
            found, took = self.timed(self.lookup)
            self.assertEqual(found.status, 200)
            self.assertEqual(json.loads(found.body)["groups"], ["dev"])
            lookup_times.append(took)
            missing, took = self.timed(lambda: self.lookup(name="nosuch"))
            self.assertEqual(missing.status, 404)
            lookup_times.append(took)
        answered_in = time.monotonic() - began
        in_progress = sum(call.is_alive() for call in bulk)
        self.assertGreater(in_progress, 0,
                           "every bulk creation ended before the lookups were answered")
        # Starved, an answer would wait behind the hash runs (18 s in all) or
        # the bcrypt queue: the bound only catches that, the figures show the
        # times.
        self.assertLess(max(health_times + lookup_times), 3.0)
        summary(f"quick answers while {BULK_REQUESTS} bulk creations (one 3 s hash at a time) "
                f"and {len(guesses) + len(first_uses)} bcrypt checks ran: health "
                f"median {statistics.median(health_times) * 1000:.1f} ms, "
                f"max {max(health_times) * 1000:.1f} ms; lookup median "
                f"{statistics.median(lookup_times) * 1000:.1f} ms, "
                f"max {max(lookup_times) * 1000:.1f} ms; all {len(health_times)} + "
                f"{len(lookup_times)} in {answered_in:.2f} s with {in_progress} bulk "
                f"creations still running")

        for call in guesses:
            self.assertEqual(call.result().status, 401)
        for call in first_uses:
            self.assertEqual(call.result().status, 200)
        for call in bulk:
            answer = call.result()
            self.assertEqual(answer.status, 200, answer)
            self.assertEqual(json.loads(answer.body)["created"], 1)
        stopped = self.service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)

    def test_many_connections_of_remembered_lookups_take_no_handler_thread(self):
        self.service = self.box.start()
        self.assertEqual(self.lookup().status, 200)  # the first use of the token is written
        before = thread_count(self.service.proc.pid)
        connections = [self.service.connection() for _ in range(64)]
        failures = []

        def client(connection):
            for _ in range(20):
                for name, status in (("alice", 200), ("nosuch", 404)):
                    got, _ = self.lookup(connection, name)
                    if got != status:
                        failures.append((name, got))
            connection.close()

        clients = [threading.Thread(target=client, args=(c,)) for c in connections]
        for c in clients:
            c.start()
        for c in clients:
            c.join(120)
        self.assertEqual(failures, [])
        # Only a few handler threads may have started meanwhile (a health
        # check the I/O thread could not answer at once, say), never one per
        # connection.
        self.assertLessEqual(thread_count(self.service.proc.pid), before + 4)
        stopped = self.service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)


if __name__ == "__main__":
    unittest.main()
