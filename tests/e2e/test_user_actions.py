"""One action on many users over real HTTP (POST /api/users/actions): a
status per user, each user in a transaction of its own, at most 1000 users,
and the same as a job of the token that asked."""

import json
import time
import unittest

from harness import insert_users
from test_user_management import ManagedService
from test_users_api import FIXED_DIGEST, envelope

ACTIONS = "disable, enable, delete, add_groups, remove_groups, reset_password"


class UserActionsTest(ManagedService):
    def setUp(self):
        super().setUp()
        # alice: admins, dev (imported); bob: disabled, no groups.
        insert_users(self.box, [
            ("carol", "Carol", "carol@example.org", '["staff"]', 0),
            ("dave", "Dave", "dave@example.org", '["ops","staff"]', 1)])

    def act(self, body, headers=None, token=None):
        text = body if isinstance(body, (str, bytes)) else json.dumps(body)
        if token is not None:
            return self.service.request("POST", "/api/users/actions", body=text, headers=headers,
                                        token=token)
        return self.service.api("POST", "/api/users/actions", body=text, headers=headers)

    def answer(self, body):
        resp = self.act(body)
        self.assertEqual(resp.status, 200, resp)
        return json.loads(resp.body)

    def statuses(self, answer):
        return [(u["username"], u["status"]) for u in answer["users"]]

    def disabled(self):
        return dict(self.box.query("SELECT username, disabled FROM users"))

    def test_disable_and_enable_say_what_each_user_got(self):
        answer = self.answer({"action": "disable", "usernames": ["alice", "bob", "nobody", "carol"]})
        self.assertEqual(self.statuses(answer), [("alice", "disabled"), ("bob", "unchanged"),
                                                 ("nobody", "user not found"), ("carol", "disabled")])
        self.assertEqual((answer["success"], answer["done"]), (False, 2))
        self.assertEqual(self.disabled(), {"alice": 1, "bob": 1, "carol": 1, "dave": 1})
        answer = self.answer({"action": "enable", "usernames": ["alice", "dave", "alice"]})
        self.assertEqual(answer, {"success": True, "done": 2, "users": [
            {"username": "alice", "status": "enabled"}, {"username": "dave", "status": "enabled"}]})
        self.wait_for_file(lambda text: "disabled: true" in (self.user_block("carol") or "") and
                           "disabled" not in (self.user_block("alice") or ""), "the users file")
        rows = self.box.query("SELECT action, username, success FROM audit_log ORDER BY id")
        self.assertEqual(rows, [("disable", "alice", 1), ("update", "nobody", 0), ("disable", "carol", 1),
                                ("enable", "alice", 1), ("enable", "dave", 1)])

    def test_groups_added_and_removed(self):
        answer = self.answer({"action": "add_groups", "usernames": ["alice", "bob", "carol"],
                              "groups": ["staff", "ops"]})
        self.assertEqual(self.statuses(answer), [("alice", "groups changed"), ("bob", "groups changed"),
                                                 ("carol", "groups changed")])
        groups = dict(self.box.query("SELECT username, groups FROM users"))
        self.assertEqual(json.loads(groups["alice"]), ["admins", "dev", "staff", "ops"])
        self.assertEqual(json.loads(groups["carol"]), ["staff", "ops"])
        answer = self.answer({"action": "remove_groups", "usernames": ["bob", "dave", "alice"],
                              "groups": ["ops", "never"]})
        self.assertEqual(self.statuses(answer), [("bob", "groups changed"), ("dave", "groups changed"),
                                                 ("alice", "groups changed")])
        again = self.answer({"action": "remove_groups", "usernames": ["bob"], "groups": ["ops"]})
        self.assertEqual(again, {"success": True, "done": 0,
                                 "users": [{"username": "bob", "status": "unchanged"}]})

    def test_delete_never_takes_the_last_user(self):
        answer = self.answer({"action": "delete", "usernames": ["bob", "carol", "dave", "ghost"]})
        self.assertEqual(self.statuses(answer), [("bob", "deleted"), ("carol", "deleted"),
                                                 ("dave", "deleted"), ("ghost", "user not found")])
        answer = self.answer({"action": "delete", "usernames": ["alice"]})
        self.assertEqual(answer, {"success": False, "done": 0, "users": [
            {"username": "alice", "status": "cannot delete the last user"}]})
        self.assertEqual(self.box.query("SELECT username FROM users"), [("alice",)])
        self.wait_for_file(lambda text: "bob:" not in text and "carol:" not in text, "the users file")

    def test_reset_password_shows_each_placeholder_once(self):
        answer = self.answer({"action": "reset_password", "usernames": ["alice", "nobody", "carol"]})
        self.assertEqual(self.statuses(answer), [("alice", "password reset"), ("nobody", "user not found"),
                                                 ("carol", "password reset")])
        passwords = [u.get("placeholder_password") for u in answer["users"]]
        self.assertIsNone(passwords[1])
        self.assertTrue(all(len(p) >= 16 for p in (passwords[0], passwords[2])), passwords)
        self.assertNotEqual(passwords[0], passwords[2])
        digests = dict(self.box.query("SELECT username, password_hash FROM users"))
        self.assertEqual(digests["alice"], FIXED_DIGEST)
        trail = str(self.box.query("SELECT * FROM audit_log"))
        self.assertNotIn(passwords[0], trail)
        self.assertNotIn(passwords[2], trail)

    def test_refused_requests_change_nothing(self):
        before = self.box.query("SELECT * FROM users ORDER BY username")
        many = [f"user{i}" for i in range(1001)]
        cases = [
            ({"action": "disable", "usernames": []}, 'Member "usernames" is empty: name at least one user'),
            ({"action": "disable", "usernames": many},
             'Member "usernames" names more than 1000 users: send them in several requests'),
            ({"action": "disable"}, 'Member "usernames" is required'),
            ({"usernames": ["bob"]}, f'Member "action" is required: one of {ACTIONS}'),
            ({"action": "lock", "usernames": ["bob"]}, f'Unknown action "lock": one of {ACTIONS}'),
            ({"action": 1, "usernames": ["bob"]}, 'Member "action" must be a string'),
            ({"action": "add_groups", "usernames": ["bob"]}, 'Member "groups" is required for this action'),
            ({"action": "add_groups", "usernames": ["bob"], "groups": []},
             'Member "groups" is empty: name at least one group'),
            ({"action": "add_groups", "usernames": ["bob"], "groups": ["a,b"]},
             'Invalid member "groups": invalid group name "a,b": , " [ and ] are not allowed, '
             'nor spaces at either end'),
            ({"action": "disable", "usernames": ["bob"], "groups": ["x"]},
             'Member "groups" is only for the actions add_groups and remove_groups'),
            ({"action": "disable", "usernames": ["bob"], "why": "x"}, 'Unknown member "why"'),
            ("[]", "Invalid JSON: the body must be an object, not array"),
            ('{"action": "disable", "usernames": ["bob"]} x', None),
        ]
        for body, message in cases:
            with self.subTest(body=str(body)[:80]):
                resp = self.act(body)
                self.assertEqual(resp.status, 400, resp)
                if message is not None:
                    self.assertEqual(resp.body, envelope(400, message))
        self.assertEqual(self.box.query("SELECT * FROM users ORDER BY username"), before)
        self.assertEqual(self.box.query("SELECT count(*) FROM audit_log")[0][0], 0)

    def test_a_job_runs_the_action_for_its_token_alone(self):
        tokens = {}
        for name in ("ops-admin", "hr-admin"):
            created = self.box.run("token", "create", name)
            self.assertEqual(created.returncode, 0, created)
            tokens[name] = created.stdout.strip()
        resp = self.act({"action": "reset_password", "usernames": ["carol", "ghost"]},
                        headers={"Prefer": "respond-async"}, token=tokens["ops-admin"])
        self.assertEqual(resp.status, 202, resp)
        self.assertEqual(resp.header("Preference-Applied"), "respond-async")
        location = resp.header("Location")
        self.assertRegex(location, r"^/api/jobs/[0-9a-f]{32}$")
        for other in (tokens["hr-admin"], self.box.secret):
            self.assertEqual(self.service.request("GET", location, token=other).status, 404)
        deadline = time.monotonic() + 30
        while True:
            state = json.loads(self.service.request("GET", location, token=tokens["ops-admin"]).body)
            if state["status"] != "running":
                break
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        self.assertEqual((state["total"], state["done"], state["created"], state["failed"]), (2, 2, 1, 1))
        result = state["result"]
        self.assertEqual(self.statuses(result), [("carol", "password reset"), ("ghost", "user not found")])
        self.assertEqual((result["success"], result["done"]), (False, 1))
        self.assertIn("placeholder_password", result["users"][0])
        rows = self.box.query("SELECT actor, action, username, success FROM audit_log "
                              "WHERE action = 'password-reset'")
        self.assertEqual(rows, [("ops-admin", "password-reset", "carol", 1),
                                ("ops-admin", "password-reset", "ghost", 0)])


if __name__ == "__main__":
    unittest.main()
