"""Named administrator tokens through the API, against the real binary and a
real SQLite file: GET /api/tokens lists them (never a secret or a hash),
POST /api/tokens makes one and shows it once, DELETE /api/tokens/{name}
revokes one; the command line's name rules and messages; every change in the
audit trail under the caller; and the secret nowhere but in the one answer:
not in the service's output, the audit trail or the database."""

import json
import re
import unittest

from harness import Sandbox
from test_tokens import TOKEN, database_bytes

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
NAME_RULE = ": use 1 to 64 of the characters A-Z a-z 0-9 . _ -"


class TokensApiTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.service = self.box.start()

    def post(self, body, token=None):
        raw = body if isinstance(body, (bytes, str)) else json.dumps(body)
        return self.service.request("POST", "/api/tokens", body=raw, token=token or self.box.secret,
                                    headers={"Content-Type": "application/json"})

    def create(self, name, token=None):
        resp = self.post({"name": name}, token)
        self.assertEqual(resp.status, 201, resp)
        return json.loads(resp.body)

    def listed(self, token=None):
        resp = self.service.request("GET", "/api/tokens", token=token or self.box.secret)
        self.assertEqual(resp.status, 200, resp)
        return json.loads(resp.body)

    def error(self, resp):
        return json.loads(resp.body)["error"]["message"]

    def audit(self, action):
        return self.box.query("SELECT actor, username, success, detail FROM audit_log WHERE action = ? "
                              "ORDER BY id", (action,))

    def everything_kept(self):
        """The service's output and every file of the database, as bytes."""
        return (self.service.stdout + self.service.stderr).encode() + database_bytes(self.box)

    def test_create_shows_the_token_once_and_it_works(self):
        resp = self.post({"name": "ci"})
        self.assertEqual(resp.status, 201, resp)
        self.assertEqual(resp.header("Location"), "/api/tokens/ci")
        self.assertEqual(resp.header("Cache-Control"), "no-store")
        created = json.loads(resp.body)
        token_id, secret = TOKEN.fullmatch(created["token"]).groups()
        self.assertEqual({k: v for k, v in created.items() if k not in ("token", "created_at")},
                         {"name": "ci", "id": token_id, "last_used_at": None, "revocable": True,
                          "current": False})
        self.assertRegex(created["created_at"], RFC3339)

        # The new token is an administrator at once; the list shows who calls.
        tokens = {t["name"]: t for t in self.listed(created["token"])}
        self.assertEqual(sorted(tokens), ["bootstrap_admin", "ci"])
        self.assertEqual(tokens["ci"]["current"], True)
        self.assertEqual(tokens["ci"]["id"], token_id)
        self.assertRegex(tokens["ci"]["last_used_at"], RFC3339)
        self.assertEqual((tokens["bootstrap_admin"]["id"], tokens["bootstrap_admin"]["revocable"],
                          tokens["bootstrap_admin"]["current"]), (None, False, False))
        listing = self.service.request("GET", "/api/tokens", token=self.box.secret).text
        self.assertNotIn("$2a$", listing)
        self.assertNotIn(secret, listing)

        # The command line sees it as its own.
        cli = self.box.run("token", "list")
        self.assertEqual(cli.returncode, 0, cli)
        self.assertRegex(cli.stdout, rf"\nci +{token_id} ")

        # A second token is another one.
        other = self.create("ops")
        self.assertNotEqual(other["token"], created["token"])

    def test_names_the_rules_refuse_and_bodies_that_are_not_a_request(self):
        cases = [
            ({"name": ""}, 400, f'invalid name ""{NAME_RULE}'),
            ({"name": "has space"}, 400, f'invalid name "has space"{NAME_RULE}'),
            ({"name": "x" * 65}, 400, f'invalid name "{"x" * 65}"{NAME_RULE}'),
            ({"name": "caf\u00e9"}, 400, f'invalid name "caf\u00e9"{NAME_RULE}'),
            ({"name": "(expiry)"}, 400, f'invalid name "(expiry)"{NAME_RULE}'),
            ({"name": "line\nbreak"}, 400, f'invalid name "line\\nbreak"{NAME_RULE}'),
            ({"name": "bootstrap_admin"}, 400, "the name bootstrap_admin belongs to the session secret"),
            ({}, 400, 'Member "name" is required: the new token\'s name'),
            ({"name": 7}, 400, 'Member "name" must be a string'),
            ({"name": "ok", "secret": "mine"}, 400, 'Unknown member "secret"'),
            ([], 400, "Invalid JSON: the body must be an object, not array"),
            ("", 400, "Invalid JSON: EOF"),
            ('{"name": "ok"} {}', 400, "Invalid JSON: extra data after the JSON value"),
            (b'{"name": "\xff"}', 400, "Invalid JSON: the body is not valid UTF-8"),
        ]
        for body, status, message in cases:
            resp = self.post(body)
            self.assertEqual((resp.status, self.error(resp)), (status, message), body)
        # The command line refuses the same names with the same words.
        for name in ("has space", "bootstrap_admin", "x" * 65):
            cli = self.box.run("token", "create", name)
            resp = self.post({"name": name})
            self.assertEqual((cli.returncode, cli.stderr), (1, f"token: {self.error(resp)}\n"), name)
        self.assertEqual([t["name"] for t in self.listed()], ["bootstrap_admin"])
        # Refusals of a name are in the audit trail too.
        refused = self.audit("token-create")
        self.assertTrue(refused and not any(row[2] for row in refused), refused)
        self.assertIn(("bootstrap_admin", "", 0, f'token "has space": invalid name "has space"{NAME_RULE}'),
                      refused)

        big = self.post(json.dumps({"name": "n" * 8000}))
        self.assertEqual(big.status, 413, big)

    def test_a_name_taken_is_refused(self):
        first = self.create("deploy")
        again = self.post({"name": "deploy"})
        self.assertEqual((again.status, self.error(again)), (409, "a token named deploy already exists"))
        self.assertNotIn(first["token"], again.text)
        cli = self.box.run("token", "create", "deploy")
        self.assertEqual((cli.returncode, cli.stderr), (1, "token: a token named deploy already exists\n"))
        self.assertEqual([t["name"] for t in self.listed()].count("deploy"), 1)
        # The first token still works; the refused request made no other.
        self.assertEqual(self.service.request("GET", "/api/tokens", token=first["token"]).status, 200)
        self.assertEqual(len(self.box.query("SELECT 1 FROM api_admins WHERE name = 'deploy'")), 1)

    def test_revoke_then_the_token_is_refused_at_once(self):
        created = self.create("temp")
        self.assertEqual(self.service.request("GET", "/api/sync", token=created["token"]).status, 200)
        resp = self.service.request("DELETE", "/api/tokens/temp", token=self.box.secret)
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(json.loads(resp.body), {"message": "Token temp revoked", "success": True, "remaining": 1})
        # Remembered or not, the next request with it is refused.
        refused = self.service.request("GET", "/api/sync", token=created["token"])
        self.assertEqual(refused.status, 401, refused)
        self.assertEqual([t["name"] for t in self.listed()], ["bootstrap_admin"])
        again = self.service.request("DELETE", "/api/tokens/temp", token=self.box.secret)
        self.assertEqual((again.status, self.error(again)), (404, 'no token named "temp"'))

    def test_a_caller_may_revoke_its_own_token(self):
        own = self.create("self-service")
        resp = self.service.request("DELETE", "/api/tokens/self-service", token=own["token"])
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(self.service.request("GET", "/api/tokens", token=own["token"]).status, 401)
        self.assertEqual(self.audit("token-revoke")[-1],
                         ("self-service", "", 1, 'token "self-service" revoked'))

    def test_unknown_names_and_the_session_secret_cannot_be_revoked(self):
        cases = [
            ("/api/tokens/nosuch", 404, 'no token named "nosuch"'),
            ("/api/tokens/has%20space", 404, 'no token named "has space"'),
            ("/api/tokens/%0Aline", 404, 'no token named "\\nline"'),
            ("/api/tokens/bootstrap_admin", 403,
             "bootstrap_admin is the session secret's token: revoke it on the service's host with "
             "quorvane token revoke bootstrap_admin"),
        ]
        for path, status, message in cases:
            resp = self.service.request("DELETE", path, token=self.box.secret)
            self.assertEqual((resp.status, self.error(resp)), (status, message), path)
        self.assertEqual([t["name"] for t in self.listed()], ["bootstrap_admin"])
        # A row an operator added by hand is an administrator the API can revoke.
        with self.box.db() as conn:
            conn.execute("INSERT INTO api_admins (name, token_hash) VALUES ('hand made', '$2a$10$abc')")
        self.assertIn({"name": "hand made", "id": None, "revocable": True, "current": False, "last_used_at": None},
                      [{k: v for k, v in t.items() if k != "created_at"} for t in self.listed()])
        resp = self.service.request("DELETE", "/api/tokens/hand%20made", token=self.box.secret)
        self.assertEqual(resp.status, 200, resp)

    def test_every_route_needs_a_token(self):
        created = self.create("audited")
        # The token with its last character changed: the right id, the wrong secret.
        wrong = created["token"][:-1] + ("B" if created["token"].endswith("A") else "A")
        for method, path, body in [("GET", "/api/tokens", None), ("POST", "/api/tokens", '{"name": "x"}'),
                                   ("DELETE", "/api/tokens/audited", None)]:
            for token in (None, "not-a-token", wrong):
                resp = self.service.request(method, path, body=body, token=token)
                self.assertEqual(resp.status, 401, f"{method} {path} with {token!r}")
                self.assertNotIn(b"audited", resp.body)
        self.assertEqual([t["name"] for t in self.listed()], ["bootstrap_admin", "audited"])
        other = self.service.request("PUT", "/api/tokens", body="{}", token=self.box.secret)
        self.assertEqual(other.status, 405, other)

    def test_the_secret_is_in_no_log_audit_row_or_database_file(self):
        created = self.create("quiet")
        token_id, secret = TOKEN.fullmatch(created["token"]).groups()
        second_id = self.create("quiet-2")["id"]
        self.post({"name": "quiet"})  # refused: taken
        self.service.request("GET", "/api/tokens", token=created["token"])
        self.service.request("DELETE", "/api/tokens/quiet-2", token=created["token"])
        self.service.request("DELETE", "/api/tokens/quiet", token=created["token"])

        audit = self.service.request("GET", "/api/audit?action=token-create", token=self.box.secret)
        rows = json.loads(audit.body)
        self.assertEqual([(r["actor"], r["username"], r["success"], r["detail"]) for r in reversed(rows)], [
            ("bootstrap_admin", "", True, f'token "quiet" created (id {token_id})'),
            ("bootstrap_admin", "", True, f'token "quiet-2" created (id {second_id})'),
            ("bootstrap_admin", "", False, 'token "quiet": a token named quiet already exists'),
        ])
        revoked = json.loads(self.service.request("GET", "/api/audit?action=token-revoke",
                                                  token=self.box.secret).body)
        self.assertEqual([(r["actor"], r["detail"]) for r in reversed(revoked)],
                         [("quiet", 'token "quiet-2" revoked'), ("quiet", 'token "quiet" revoked')])
        kept = self.everything_kept()
        self.assertNotIn(secret.encode(), kept)
        self.assertNotIn(created["token"].encode(), kept)
        for row in self.box.query("SELECT detail, changes FROM audit_log"):
            self.assertNotIn(secret, " ".join(str(v) for v in row))


if __name__ == "__main__":
    unittest.main()
