"""Welcome mails through a real SMTP server: the start-up test, delivery per
created user, refusals, and STARTTLS with a certificate the service trusts."""

import json
import re
import unittest

from harness import Sandbox, free_port
from mail_peer import MailServer, make_pki

LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: "


def address(name):
    return "".join(c for c in name if c.isalnum()) + "@example.org"


def bulk(*names):
    return json.dumps({"users": [{"username": n, "display_name": n.title(), "email": address(n)}
                                 for n in names]})


class WelcomeMailTest(unittest.TestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()

    def serve(self, box, **kwargs):
        server = MailServer(box.dir, **kwargs)
        self.servers.append(server)
        return server

    def sandbox(self, address, **smtp):
        box = Sandbox(watch=True, smtp=dict({"address": address, "sender": "Admin <admin@example.org>"},
                                            **smtp))
        self.addCleanup(box.close)
        return box

    def test_one_mail_per_created_user_and_refusals_marked(self):
        port_box = Sandbox()
        self.addCleanup(port_box.close)
        server = self.serve(port_box, refuse=["bad@example.org"])
        box = self.sandbox(f"smtp://127.0.0.1:{server.port}")
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed",
                                 "QUORVANE_PORTAL_URL": "https://auth.example.org"})
        self.assertIn(f"✓ SMTP connection test passed: 127.0.0.1:{server.port}\n", service.stdout)
        body = bulk("alice", "b<o>b", "bad")
        answer = json.loads(service.api("POST", "/api/users/bulk", body=body).body)
        statuses = [u["status"] for u in answer["users"]]
        self.assertEqual(statuses, ["created", "created", "created (email failed)"])
        self.assertEqual(answer["created"], 3)
        self.assertTrue(all("placeholder_password" in u for u in answer["users"]))
        # Users are created on several hash workers, so the mails may come in any order.
        mails = sorted(server.mails(count=2), key=lambda mail: mail["rcpt_tos"])
        self.assertEqual(len(mails), 2)
        for mail, name in zip(mails, ("alice", "b<o>b")):
            self.assertEqual(mail["rcpt_tos"], [address(name)])
            self.assertEqual(mail["mail_from"], "admin@example.org")
            headers, _, html = mail["data"].partition("\r\n\r\n")
            self.assertEqual(headers, "From: Admin <admin@example.org>\r\n"
                                      f"To: {address(name)}\r\n"
                                      "Subject: Welcome to Authelia - Set Your Password\r\n"
                                      "Content-Type: text/html; charset=UTF-8")
            shown = name.replace("<", "&lt;").replace(">", "&gt;")
            self.assertEqual(html.count(f"<strong>{shown}</strong>"), 2, html)
            self.assertIn("https://auth.example.org", html)
            self.assertNotIn("<o>", html)
        for user in answer["users"]:
            for mail in mails:
                self.assertNotIn(user["placeholder_password"], mail["data"])
        stderr = service.stderr
        self.assertRegex(stderr, LOG_PREFIX + re.escape("Welcome email sent to alice@example.org") + "\n")
        self.assertRegex(stderr, LOG_PREFIX + re.escape(
            "Failed to send welcome email to bad@example.org: SMTP send failed: ") + ".*550 5\\.1\\.1 unknown user")
        self.assertEqual(box.query("SELECT count(*) FROM users"), [(3,)])

    def test_start_up_test_failure_only_warns(self):
        closed = free_port()
        box = self.sandbox(f"smtp://127.0.0.1:{closed}", password="smtp-secret-pw", username="mailer")
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        self.assertRegex(service.stderr, LOG_PREFIX + re.escape(
            "Warning: SMTP connection test failed: connection failed: ") + ".+\n")
        answer = json.loads(service.api("POST", "/api/users/bulk", body=bulk("carol")).body)
        self.assertEqual(answer["users"][0]["status"], "created (email failed)")
        stopped = service.stop()
        for text in (stopped.stdout, stopped.stderr):
            self.assertNotIn("smtp-secret-pw", text)

    def test_starttls_with_a_trusted_certificate(self):
        pki_box = Sandbox()
        self.addCleanup(pki_box.close)
        ca, cert, key = make_pki(pki_box.dir)
        server = self.serve(pki_box, mode="starttls-required", cert=cert, key=key)
        box = self.sandbox(f"submission://localhost:{server.port}")
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed", "SSL_CERT_FILE": ca})
        self.assertIn(f"✓ SMTP connection test passed: localhost:{server.port}\n", service.stdout)
        answer = json.loads(service.api("POST", "/api/users/bulk", body=bulk("dave")).body)
        self.assertEqual(answer["users"][0]["status"], "created")
        mails = server.mails(count=1)
        self.assertEqual(len(mails), 1)
        self.assertTrue(mails[0]["tls"])

    def test_mail_configuration_that_cannot_be_parsed_stops_the_start(self):
        box = self.sandbox("127.0.0.1:25")
        result = box.run()
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, LOG_PREFIX + re.escape(
            "Failed to create application: failed to create SMTP client: invalid SMTP address format: "))


if __name__ == "__main__":
    unittest.main()
