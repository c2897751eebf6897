"""Bulk creation at a hashing cost that takes longer than the write timeout:
the whole answer reaches a client that waits, a job gives the same answer,
users of a batch hash on several workers with the outcome of one after the
other, a stop interrupts a job cleanly, no placeholder password appears in
any process's arguments, and a client that goes away changes nothing."""

import json
import os
import re
import signal
import socket
import threading
import time
import unittest

from harness import Sandbox

FIXED_DIGEST = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"
WRITE_TIMEOUT = 30
IMPORTED = """users:
    alice:
        displayname: Alice
        password: $argon2id$v=19$m=65536,t=3,p=4$YWxpY2VzYWx0$YWxpY2VoYXNo
        email: alice@example.org
        groups: []
"""
PASSWORD = re.compile(r'"placeholder_password":"[^"]*"')


def user(name, email=None):
    return {"username": name, "display_name": name.title(),
            "email": f"{name}@example.org" if email is None else email}


def bulk(users):
    return json.dumps({"users": users})


def hashing_env(sleep, workers, **extra):
    return dict({"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST,
                 "STANDIN_AUTHELIA_SLEEP": str(sleep), "QUORVANE_HASH_WORKERS": str(workers)},
                **extra)


def sequential_statuses(existing, users):
    """What one user after the other gives, the way the service decides it."""
    names, statuses = set(existing), []
    for u in users:
        if not u.get("username"):
            statuses.append("validation failed: username is required")
        elif not u.get("display_name"):
            statuses.append("validation failed: display_name is required")
        elif not u.get("email"):
            statuses.append("validation failed: email is required")
        elif "@" not in u["email"]:
            statuses.append("validation failed: invalid email format")
        elif u["username"] in names:
            statuses.append("user already exists")
        else:
            names.add(u["username"])
            statuses.append("created")
    return statuses


class BulkAtScaleTest(unittest.TestCase):
    def sandbox(self):
        box = Sandbox(users=IMPORTED, watch=True)
        self.addCleanup(box.close)
        return box

    def hash_calls(self, box):
        path = os.path.join(box.logs, "authelia.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def poll_job(self, service, location, timeout=300):
        """The job's states until it ended; each checked for consistency."""
        states, deadline = [], time.monotonic() + timeout
        while time.monotonic() < deadline:
            resp = service.api("GET", location)
            self.assertEqual(resp.status, 200, resp)
            state = json.loads(resp.body)
            if states:
                self.assertGreaterEqual(state["done"], states[-1]["done"])
                self.assertGreaterEqual(state["elapsed_seconds"], states[-1]["elapsed_seconds"])
            self.assertEqual(state["created"] + state["failed"], state["done"])
            states.append(state)
            if state["status"] != "running":
                return states, resp
            time.sleep(0.5)
        self.fail(f"the job did not end within {timeout} s")

    def test_a_batch_longer_than_the_write_timeout_is_answered_in_full_and_a_job_agrees(self):
        # 200 users, two at a time, 0.35 s each: about 35 s, past the 30 s write
        # timeout. The same batch runs as a job on a second service meanwhile.
        users = [user(f"user{i:03d}") for i in range(196)]
        users[10:10] = [user("alice"), user("user005"), user("nomail", email="no-at-sign"),
                        user("user199")]
        boxes = [self.sandbox(), self.sandbox()]
        services = [box.start(env=hashing_env(0.35, 2)) for box in boxes]
        answer = {}

        def synchronous():
            started = time.monotonic()
            answer["resp"] = services[0].api("POST", "/api/users/bulk", body=bulk(users))
            answer["seconds"] = time.monotonic() - started

        waiting = threading.Thread(target=synchronous)
        waiting.start()
        accepted = services[1].api("POST", "/api/users/bulk", body=bulk(users),
                                   headers={"Prefer": "respond-async"})
        self.assertEqual(accepted.status, 202, accepted)
        location = accepted.header("Location")
        self.assertRegex(location, r"^/api/jobs/[0-9a-f]{32}$")
        self.assertEqual(accepted.header("Preference-Applied"), "respond-async")
        first = json.loads(accepted.body)
        self.assertEqual((first["id"], first["status"], first["total"]),
                         (location.rsplit("/", 1)[1], "running", 200))
        states, final = self.poll_job(services[1], location)
        waiting.join(300)

        resp = answer["resp"]
        self.assertGreater(answer["seconds"], WRITE_TIMEOUT, "the premise: past the write timeout")
        self.assertEqual(resp.status, 200)
        body = json.loads(resp.body)
        statuses = [u["status"] for u in body["users"]]
        self.assertEqual(statuses, sequential_statuses({"alice"}, users))
        self.assertEqual([u["username"] for u in body["users"]], [u["username"] for u in users])
        self.assertEqual((body["success"], body["created"]), (True, 197))

        self.assertEqual(states[-1]["status"], "finished")
        self.assertEqual((states[-1]["done"], states[-1]["created"], states[-1]["failed"]),
                         (200, 197, 3))
        self.assertTrue(any(0 < s["done"] < 200 for s in states), "progress was seen")
        # The result is the synchronous body, byte for byte but the passwords.
        text = final.text
        self.assertTrue(text.endswith("}}\n"))
        result = text[text.index(',"result":') + len(',"result":'):-2]
        self.assertEqual(PASSWORD.sub("P", result), PASSWORD.sub("P", resp.text[:-1]))

        for box in boxes:
            self.assertEqual(box.query("SELECT count(*) FROM users"), [(198,)])
            calls = self.hash_calls(box)
            self.assertEqual(len(calls), 197)  # no hash for the user that exists
            self.assertTrue(all(" --random " in c and "--password" not in c for c in calls))
        for service in services:
            service.wait_for(lambda: "    user199:\n" in service.sandbox.read("users.yml"),
                             what="the users file")
            self.assertEqual(service.stop().returncode, 0)

    def test_repeated_names_under_concurrency_give_the_sequential_outcome(self):
        box = self.sandbox()
        service = box.start(env=hashing_env(0.05, 4))
        names = ["ann", "ben", "ann", "cy", "alice", "ben", "Ann", "dee", "cy", "ann", "eve",
                 "fay", "dee", "gus", "", "", "hal", "eve", "ivy", "ann"]
        users = [user(n) for n in names]
        users[3] = user("cy", email="")          # the first cy fails: the second is tried
        users[7] = user("dee", email="no-at")   # likewise dee
        users[15] = {"username": "", "display_name": "X", "email": "x@example.org"}
        resp = service.api("POST", "/api/users/bulk", body=bulk(users))
        self.assertEqual(resp.status, 200)
        answer = json.loads(resp.body)
        expected = sequential_statuses({"alice"}, users)
        self.assertEqual([u["status"] for u in answer["users"]], expected)
        self.assertEqual([u["username"] for u in answer["users"]], names)
        created = expected.count("created")
        self.assertEqual(answer["created"], created)
        self.assertEqual(len(self.hash_calls(box)), created)
        self.assertEqual(box.query("SELECT count(*) FROM users"), [(created + 1,)])
        self.assertEqual(service.stop().returncode, 0)

    def test_a_stop_in_the_middle_of_a_job_interrupts_it(self):
        box = self.sandbox()
        service = box.start(env=hashing_env(0.4, 2))
        users = [user(f"stop{i:02d}") for i in range(30)]
        accepted = service.api("POST", "/api/users/bulk", body=bulk(users),
                               headers={"Prefer": "respond-async"})
        self.assertEqual(accepted.status, 202)
        location = accepted.header("Location")
        service.wait_for(lambda: json.loads(service.api("GET", location).body)["done"] >= 4,
                         what="four users done")
        started = time.monotonic()
        stopped = service.stop(signal.SIGTERM, timeout=35)
        waited = time.monotonic() - started
        self.assertEqual(stopped.returncode, 0, stopped)
        self.assertLess(waited, 30, "within the shutdown deadline")
        found = re.search(r"Bulk job stopped after (\d+) of 30 users \((\d+) created\); "
                          r"it is interrupted\n", stopped.stderr)
        self.assertIsNotNone(found, stopped.stderr)
        done = int(found.group(1))
        self.assertEqual(found.group(2), found.group(1))
        self.assertTrue(4 <= done < 30, done)
        self.assertTrue(stopped.stderr.endswith("Server stopped\n"), stopped.stderr)
        # Every user started was finished: stored with its digest, in the users file.
        rows = box.query("SELECT username, password_hash FROM users WHERE username LIKE 'stop%'")
        self.assertEqual(len(rows), done)
        self.assertTrue(all(digest == FIXED_DIGEST for _, digest in rows))
        self.assertEqual(len(self.hash_calls(box)), done)
        users_file = box.read("users.yml")
        for name, _ in rows:
            self.assertIn(f"    {name}:\n", users_file)
        # The next start knows no jobs.
        again = box.start(env=hashing_env(0, 2))
        resp = again.api("GET", location)
        self.assertEqual((resp.status, json.loads(resp.body)),
                         (404, {"error": {"code": "404", "message": "Job not found"}}))
        self.assertEqual(again.stop().returncode, 0)

    def test_no_placeholder_password_in_any_process_arguments(self):
        box = self.sandbox()
        service = box.start(env=hashing_env(0.3, 2))
        seen, scanning = set(), threading.Event()
        scanning.set()

        def scan():
            while scanning.is_set():
                for pid in os.listdir("/proc"):
                    if not pid.isdigit():
                        continue
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as f:
                            seen.add(f.read())
                    except OSError:
                        pass

        scanner = threading.Thread(target=scan)
        scanner.start()
        try:
            resp = service.api("POST", "/api/users/bulk",
                               body=bulk([user(f"scan{i}") for i in range(12)]))
        finally:
            scanning.clear()
            scanner.join()
        passwords = [u["placeholder_password"] for u in json.loads(resp.body)["users"]]
        self.assertEqual(len(passwords), 12)
        hash_runs = [c for c in seen if b"crypto\0hash\0generate\0argon2\0" in c]
        self.assertTrue(hash_runs, "the scan saw the hash runs")
        for password in passwords:
            for cmdline in seen:
                self.assertNotIn(password.encode(), cmdline)
        self.assertEqual(service.stop().returncode, 0)

    def test_an_authelia_without_random_gets_passwords_after_one_warning(self):
        box = self.sandbox()
        service = box.start(env=hashing_env(0, 2, STANDIN_AUTHELIA_RANDOM="unknown"))
        for round in range(2):
            resp = service.api("POST", "/api/users/bulk",
                               body=bulk([user(f"old{round}{i}") for i in range(3)]))
            self.assertEqual(json.loads(resp.body)["created"], 3)
        calls = self.hash_calls(box)
        refused = [c for c in calls if "--random" in c]
        self.assertTrue(1 <= len(refused) <= 2, calls)  # only before the first refusal was learned
        self.assertEqual(len([c for c in calls if "--password <16 characters>" in c]), 6)
        stopped = service.stop()
        warnings = [line for line in stopped.stderr.splitlines() if "refuses --random" in line]
        self.assertEqual(len(warnings), 1, stopped.stderr)
        self.assertIn("--password", warnings[0])

    def test_a_client_that_goes_away_changes_nothing(self):
        box = self.sandbox()
        service = box.start(env=hashing_env(0.3, 2))
        body = bulk([user(f"gone{i}") for i in range(10)]).encode()
        sock = socket.create_connection(("127.0.0.1", service.port))
        sock.sendall(b"POST /api/users/bulk HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                     + box.secret.encode() + b"\r\nContent-Type: application/json\r\n"
                     + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        service.wait_for(lambda: self.hash_calls(box), what="the first hash run")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")  # reset
        sock.close()
        service.wait_for(lambda: box.query("SELECT count(*) FROM users")[0][0] == 11,
                         timeout=60, what="every user of the abandoned request")
        self.assertEqual(service.request("GET", "/api/health").status, 200)
        resp = service.api("POST", "/api/users/bulk", body=bulk([user("after")]))
        self.assertEqual(json.loads(resp.body)["created"], 1)
        service.wait_for(lambda: "    gone9:\n" in box.read("users.yml"), what="the users file")
        stopped = service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        self.assertNotIn("panic", stopped.stderr)
        self.assertNotIn("Sanitizer", stopped.stderr)


class JobRoutesTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(users=IMPORTED, watch=True)
        self.addCleanup(self.box.close)
        self.service = self.box.start(env=hashing_env(0, 2))

    def test_unknown_deleted_and_refused(self):
        not_found = {"error": {"code": "404", "message": "Job not found"}}
        for method in ("GET", "DELETE"):
            resp = self.service.api(method, "/api/jobs/" + "0" * 32)
            self.assertEqual((resp.status, json.loads(resp.body)), (404, not_found))
        resp = self.service.request("GET", "/api/jobs/" + "0" * 32)
        self.assertEqual(resp.status, 401)

        # A body the synchronous route refuses is refused the same way, and no job starts.
        for body, message in (("{}", "No users provided"), ("", "Invalid JSON: EOF")):
            resp = self.service.api("POST", "/api/users/bulk", body=body,
                                    headers={"Prefer": "respond-async"})
            self.assertEqual((resp.status, json.loads(resp.body)["error"]["message"]),
                             (400, message))

        resp = self.service.api("POST", "/api/users/bulk", body=bulk([user("jo"), user("alice")]),
                                headers={"Prefer": "wait=5, respond-async"})
        self.assertEqual(resp.status, 202)
        location = resp.header("Location")
        deadline = time.monotonic() + 30
        while json.loads(self.service.api("GET", location).body)["status"] == "running":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        state = json.loads(self.service.api("GET", location).body)
        self.assertEqual((state["status"], state["created"], state["failed"]), ("finished", 1, 1))
        self.assertEqual([u["status"] for u in state["result"]["users"]],
                         ["created", "user already exists"])
        resp = self.service.api("DELETE", location)
        self.assertEqual((resp.status, resp.body), (204, b""))
        resp = self.service.api("GET", location)
        self.assertEqual((resp.status, json.loads(resp.body)), (404, not_found))

    def test_a_job_is_its_tokens_alone_and_its_first_read_is_audited(self):
        tokens = {}
        for name in ("alice-admin", "bob-admin"):
            created = self.box.run("token", "create", name)
            self.assertEqual(created.returncode, 0, created)
            tokens[name] = created.stdout.strip()
        resp = self.service.request("POST", "/api/users/bulk", token=tokens["alice-admin"],
                                    body=bulk([user("owned")]), headers={"Prefer": "respond-async"})
        self.assertEqual(resp.status, 202, resp)
        location = resp.header("Location")
        not_found = (404, {"error": {"code": "404", "message": "Job not found"}})

        def as_(token, method="GET"):
            return self.service.request(method, location, token=token)

        # another administrator, the bootstrap one included, cannot tell it from an unknown job
        for other in (tokens["bob-admin"], self.box.secret):
            for method in ("GET", "DELETE"):
                resp = as_(other, method)
                self.assertEqual((resp.status, json.loads(resp.body)), not_found)
        deadline = time.monotonic() + 30
        while True:
            state = json.loads(as_(tokens["alice-admin"]).body)
            if state["status"] != "running":
                break
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        password = state["result"]["users"][0]["placeholder_password"]
        self.assertEqual(json.loads(as_(tokens["alice-admin"]).body)["result"], state["result"])
        rows = self.box.query("SELECT actor, action, username, success, detail FROM audit_log "
                              "WHERE action = 'job_read'")
        job_id = location.rsplit("/", 1)[1]
        self.assertEqual(rows, [("alice-admin", "job_read", "", 1, f"job {job_id}: 1 created, 0 failed")])
        self.assertNotIn(password, str(self.box.query("SELECT * FROM audit_log")))
        self.assertEqual(as_(tokens["bob-admin"], "DELETE").status, 404)
        self.assertEqual(as_(tokens["alice-admin"], "DELETE").status, 204)
        self.assertEqual(as_(tokens["alice-admin"]).status, 404)

    def test_deleting_a_running_job_stops_it(self):
        self.service.stop()
        service = self.box.start(env=hashing_env(0.3, 1))
        resp = service.api("POST", "/api/users/bulk",
                           body=bulk([user(f"del{i}") for i in range(20)]),
                           headers={"Prefer": "respond-async"})
        location = resp.header("Location")
        service.wait_for(lambda: json.loads(service.api("GET", location).body)["done"] >= 1,
                         what="one user done")
        self.assertEqual(service.api("DELETE", location).status, 204)
        service.wait_for(lambda: "Bulk job stopped after" in service.stderr, what="the stop")
        created = self.box.query("SELECT count(*) FROM users WHERE username LIKE 'del%'")[0][0]
        self.assertLess(created, 20)
        time.sleep(1)
        self.assertEqual(self.box.query("SELECT count(*) FROM users WHERE username LIKE 'del%'"),
                         [(created,)])
        self.assertEqual(service.stop().returncode, 0)


if __name__ == "__main__":
    unittest.main()
