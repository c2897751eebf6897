"""The audit trail over real HTTP: each create and delete through the API is
recorded with the administrator's name and the outcome, never with a secret,
and GET /api/audit pages through it newest first."""

import json
import os
import unittest
import urllib.parse

from harness import Sandbox, next_page

FIXED_DIGEST = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"
IMPORTED = """users:
    carol:
        displayname: Carol
        password: $argon2id$v=19$m=65536,t=3,p=4$Y2Fyb2xzYWx0$Y2Fyb2xoYXNo
        email: carol@example.org
"""


def bulk(*names, email=None):
    return json.dumps({"users": [{"username": n, "display_name": n.title(),
                                  "email": email or f"{n}@example.org"} for n in names]})


class AuditTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(users=IMPORTED, watch=True)
        self.addCleanup(self.box.close)
        self.service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed",
                                           "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST})
        created = self.box.run("token", "create", "ci")
        self.assertEqual(created.returncode, 0, created)
        self.token = created.stdout.strip()

    def audit(self, query="", token=None):
        resp = self.service.request("GET", "/api/audit" + query, token=token or self.token)
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("Content-Type"), "application/json")
        return json.loads(resp.body)

    def summary(self, rows):
        return [(r["actor"], r["action"], r["username"], r["success"], r["detail"]) for r in rows]

    def test_creates_and_deletes_are_recorded_with_who_and_the_outcome(self):
        self.assertEqual(self.audit(), [])
        resp = self.service.request(
            "POST", "/api/users/bulk", token=self.token,
            body=json.dumps({"users": [
                {"username": "dave", "display_name": "Dave", "email": "dave@example.org"},
                {"username": "carol", "display_name": "Carol", "email": "carol@example.org"},
                {"username": "eve", "display_name": "Eve", "email": "no-at-sign"}]}))
        self.assertEqual(resp.status, 200)
        placeholder = json.loads(resp.body)["users"][0]["placeholder_password"]
        self.assertEqual(self.service.request("DELETE", "/api/users/dave", token=self.box.secret).status,
                         200)
        self.assertEqual(self.service.request("DELETE", "/api/users/dave", token=self.box.secret).status,
                         404)

        rows = self.audit()
        # The users of a batch are created on several hash workers, so their
        # rows come in the order their outcomes were known.
        summary = self.summary(rows)
        self.assertEqual(summary[:2] + sorted(summary[2:], key=lambda row: row[2]), [
            ("bootstrap_admin", "delete", "dave", False, "User not found"),
            ("bootstrap_admin", "delete", "dave", True, ""),
            ("ci", "create", "carol", False, "user already exists"),
            ("ci", "create", "dave", True, "created"),
            ("ci", "create", "eve", False, "validation failed: invalid email format"),
        ])
        self.assertEqual([r["id"] for r in rows], [5, 4, 3, 2, 1])
        for row in rows:
            self.assertRegex(row["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertEqual(list(row), ["id", "time", "actor", "action", "username", "success", "detail",
                                     "changes"])

        # no secret anywhere in the trail
        stored = json.dumps(self.box.query("SELECT * FROM audit_log"))
        # (the secret is all after "qv_" and the 16-digit id: it may hold "_" itself)
        for secret in (placeholder, self.token, self.token[len("qv_") + 16 + 1:], self.box.secret,
                       FIXED_DIGEST, "$2a$"):
            self.assertNotIn(secret, stored)
            self.assertNotIn(secret, json.dumps(rows))
        # sync_logs keeps its own rows
        self.assertEqual(self.box.query("SELECT operation, username FROM sync_logs "
                                        "WHERE operation IN ('CREATE', 'DELETE') ORDER BY id"),
                         [("CREATE", "carol"), ("CREATE", "dave"), ("DELETE", "dave")])

    def test_a_failed_hashing_is_recorded_without_the_programs_output(self):
        self.service.stop()
        self.service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "raw",
                                           "STANDIN_AUTHELIA_OUTPUT": "Error: whatever it says",
                                           "STANDIN_AUTHELIA_EXIT": "1"})
        resp = self.service.request("POST", "/api/users/bulk", token=self.token, body=bulk("frank"))
        self.assertEqual(resp.status, 200)
        status = json.loads(resp.body)["users"][0]["status"]
        self.assertTrue(status.startswith("password hash failed: "), status)
        self.assertIn("whatever it says", status)
        self.assertEqual(self.summary(self.audit()),
                         [("ci", "create", "frank", False, "password hash failed")])

    def test_limit_offset_and_user(self):
        for name in ("u1", "u2", "u3"):
            self.service.request("DELETE", f"/api/users/{name}", token=self.token)
        self.service.request("DELETE", "/api/users/u1", token=self.token)
        names = lambda rows: [r["username"] for r in rows]
        self.assertEqual(names(self.audit()), ["u1", "u3", "u2", "u1"])
        self.assertEqual(names(self.audit("?limit=2")), ["u1", "u3"])
        self.assertEqual(names(self.audit("?limit=2&offset=2")), ["u2", "u1"])
        self.assertEqual(names(self.audit("?offset=4")), [])
        self.assertEqual([r["id"] for r in self.audit("?user=u1")], [4, 1])
        self.assertEqual(self.audit("?user=nobody"), [])
        self.assertEqual(names(self.audit("?limit=&offset=&user=")), ["u1", "u3", "u2", "u1"])
        for bad in ("?limit=0", "?limit=1001", "?limit=-1", "?limit=x", "?limit=1.5", "?offset=-1",
                    "?offset=99999999999999999999", "?limit=+5"):
            resp = self.service.request("GET", "/api/audit" + bad, token=self.token)
            self.assertEqual(resp.status, 400, bad)

    def test_an_oversized_username_is_refused_and_audited_in_a_few_hundred_bytes(self):
        # The cut falls inside the two bytes of "é": it must not split it.
        name = "x" * 255 + "é" + "y" * 999_000
        path = "/api/users/" + urllib.parse.quote(name)
        before = self.database_bytes()
        for _ in range(50):
            resp = self.service.request("DELETE", path, token=self.token)
            self.assertEqual((resp.status, json.loads(resp.body)),
                             (404, {"error": {"code": "404", "message": "User not found"}}))
        self.assertLess(self.database_bytes() - before, 1 << 20)
        resp = self.service.request("GET", "/api/audit?limit=1000", token=self.token)
        self.assertLess(len(resp.body), 50 * 1024)
        rows = json.loads(resp.body)
        self.assertEqual(len(rows), 50)
        cut = "x" * 255 + "…"
        self.assertEqual({self.summary([r])[0] for r in rows},
                         {("ci", "delete", cut, False, "User not found")})
        # the trail is still searched by the name as given
        self.assertEqual(len(self.audit("?limit=1000&user=" + urllib.parse.quote(name))), 50)
        self.assertEqual(len(self.audit("?user=" + urllib.parse.quote(cut))), 50)
        self.assertEqual(self.service.request("GET", "/api/users", token=self.token).status, 200)

    def test_a_page_holds_at_most_a_mebibyte_and_links_the_rest(self):
        # Rows written before texts were cut, as large as they came.
        big = "<" * 200_000
        with self.box.db() as conn:
            conn.executemany("INSERT INTO audit_log (actor, action, username, success, detail) "
                             "VALUES (?, 'delete', ?, 0, ?)", [(big, big, big)] * 300)
        ids, pages, target = [], 0, "/api/audit?limit=1000"
        while target:
            resp = self.service.request("GET", target, token=self.token)
            self.assertEqual(resp.status, 200)
            self.assertLessEqual(len(resp.body), (1 << 20) + 1)
            rows = json.loads(resp.body)
            for row in rows:
                self.assertEqual((row["actor"], row["username"], row["detail"]),
                                 ("<" * 1021 + "…", "<" * 256 + "…", "<" * 1021 + "…"))
            ids += [row["id"] for row in rows]
            pages += 1
            target = next_page(resp)
            if target is not None:
                self.assertEqual(target, f"/api/audit?limit=1000&offset={len(ids)}")
        self.assertEqual(ids, list(range(300, 0, -1)))
        self.assertGreater(pages, 3)
        # a page that is not cut says whether more follow
        resp = self.service.request("GET", "/api/audit?limit=2&offset=297", token=self.token)
        self.assertEqual(resp.header("Link"), '</api/audit?limit=2&offset=299>; rel="next"')
        resp = self.service.request("GET", "/api/audit?limit=2&offset=298", token=self.token)
        self.assertIsNone(resp.header("Link"))

    def database_bytes(self):
        return sum(os.path.getsize(self.box.db_path + suffix) for suffix in ("", "-wal")
                   if os.path.exists(self.box.db_path + suffix))

    def test_the_trail_needs_a_token(self):
        resp = self.service.request("GET", "/api/audit")
        self.assertEqual(resp.status, 401)
        self.assertEqual(resp.body,
                         b'{"error": {"code": "401", "message": "Authorization header required"}}')
        self.assertEqual(self.service.request("POST", "/api/audit", token=self.token).status, 405)


if __name__ == "__main__":
    unittest.main()
