"""A placeholder password the Authelia program repeats in its error (a
program that echoes its argument, or prints the password it drew before it
fails) never leaves the service: not in the answer of a bulk creation, a
job or a password reset, not in the audit trail, not in a log line."""

import json
import os
import time
import unittest
import urllib.parse

from harness import Sandbox
from test_users_api import IMPORTED


class EchoedPlaceholderTest(unittest.TestCase):
    def run_every_route(self, random):
        box = Sandbox(users=IMPORTED, watch=True)
        self.addCleanup(box.close)
        env = {"STANDIN_AUTHELIA_MODE": "echo"}
        if random is not None:
            env["STANDIN_AUTHELIA_RANDOM"] = random
        service = box.start(env=env)
        answers = []

        body = json.dumps({"users": [{"username": "carol", "display_name": "Carol",
                                      "email": "carol@example.org"}]})
        resp = service.api("POST", "/api/users/bulk", body=body)
        self.assertEqual(resp.status, 200)
        status = json.loads(resp.body)["users"][0]["status"]
        self.assertTrue(status.startswith("password hash failed: "), status)
        self.assertIn("[placeholder]", status)
        answers.append(resp.body)

        resp = service.api("POST", "/api/users/bulk", body=body, headers={"Prefer": "respond-async"})
        self.assertEqual(resp.status, 202)
        location = resp.header("Location")
        deadline = time.monotonic() + 30
        while True:
            job = service.api("GET", location)
            if json.loads(job.body)["status"] != "running":
                break
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.assertIn("[placeholder]", json.loads(job.body)["result"]["users"][0]["status"])
        answers.append(job.body)

        resp = service.api("POST", "/api/users/alice/password-reset")
        self.assertEqual(resp.status, 500)
        message = json.loads(resp.body)["error"]["message"]
        self.assertTrue(message.startswith("Password hash failed: "), message)
        self.assertIn("[placeholder]", message)
        answers.append(resp.body)
        answers.append(service.api("GET", "/api/audit").body)

        with open(os.path.join(box.logs, "echoed.log")) as f:
            echoed = f.read().split()
        self.assertGreaterEqual(len(echoed), 3)
        stopped = service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        audit = str(box.query("SELECT * FROM audit_log"))
        for password in echoed:
            for form in (password, urllib.parse.quote(password, safe="")):
                for text in answers:
                    self.assertNotIn(form.encode(), text)
                self.assertNotIn(form, audit)
                self.assertNotIn(form, stopped.stdout + stopped.stderr)

    def test_a_program_that_refuses_random_and_echoes_the_password_it_was_given(self):
        self.run_every_route("unknown")

    def test_a_program_that_prints_the_password_it_drew_in_its_error(self):
        self.run_every_route(None)


if __name__ == "__main__":
    unittest.main()
