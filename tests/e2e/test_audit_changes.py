"""The audit entry's `changes`: each change names the fields it changed with
their old and new values, groups by name, and never a secret."""

import json
import unittest

from harness import insert_users
from test_user_management import ManagedService


class AuditChangesTest(ManagedService):
    def setUp(self):
        super().setUp()
        # alice: admins, dev (imported); bob: disabled, no groups.
        insert_users(self.box, [("carol", "Carol", "carol@example.org", '["staff"]', 0)])

    def rows(self, query=""):
        resp = self.service.api("GET", "/api/audit" + query)
        self.assertEqual(resp.status, 200, resp)
        return [(r["action"], r["username"], r["detail"], r["changes"])
                for r in json.loads(resp.body)]

    def test_an_update_names_each_field_and_disabling_is_its_own_row(self):
        resp = self.patch("carol", {"display_name": "Carol B.", "add_groups": ["ops"],
                                    "remove_groups": ["staff"], "disabled": True})
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(self.rows("?user=carol"), [
            ("disable", "carol", "", {"disabled": {"old": False, "new": True}}),
            ("update", "carol", "changed: display_name, groups", {
                "display_name": {"old": "Carol", "new": "Carol B."},
                "groups": {"added": ["ops"], "removed": ["staff"]}}),
        ])

    def test_group_changes_record_each_member_by_name(self):
        steps = [
            ("PATCH", "/api/groups/staff", {"name": "crew"}),
            ("POST", "/api/groups/crew/members", {"usernames": ["alice"]}),
            ("DELETE", "/api/groups/dev", None),
            ("POST", "/api/users/actions",
             {"action": "remove_groups", "usernames": ["alice", "bob"], "groups": ["crew"]}),
        ]
        for method, path, body in steps:
            resp = self.service.api(method, path, body=json.dumps(body) if body else None)
            self.assertEqual(resp.status, 200, (method, path, resp))
        self.assertEqual([(action, user, changes) for action, user, _, changes in self.rows()], [
            ("update", "alice", {"groups": {"added": [], "removed": ["crew"]}}),
            ("update", "alice", {"groups": {"added": [], "removed": ["dev"]}}),
            ("update", "alice", {"groups": {"added": ["crew"], "removed": []}}),
            ("update", "carol", {"groups": {"added": ["crew"], "removed": ["staff"]}}),
        ])

    def test_rows_without_field_changes_have_none_and_no_secret(self):
        resp = self.service.api("POST", "/api/users/carol/password-reset")
        self.assertEqual(resp.status, 200, resp)
        placeholder = json.loads(resp.body)["placeholder_password"]
        self.assertEqual(self.patch("carol", {"email": "not an address"}).status, 400)
        self.assertEqual(self.service.api("DELETE", "/api/users/carol").status, 200)
        resp = self.service.api("GET", "/api/audit")
        self.assertNotIn(placeholder.encode(), resp.body)
        self.assertNotIn(b"$argon2", resp.body)
        self.assertEqual([(action, changes) for action, _, _, changes in self.rows()],
                         [("delete", {}), ("update", {}), ("password-reset", {})])

    def test_attributes_are_named_one_by_one(self):
        resp = self.patch("alice", {"attributes": {"given_name": "Alice", "locale": "en"}})
        self.assertEqual(resp.status, 200, resp)
        resp = self.patch("alice", {"attributes": {"given_name": "Alicia"}})
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(self.rows("?user=alice")[0][3], {"attributes": {
            "given_name": {"old": "Alice", "new": "Alicia"},
            "locale": {"old": "en", "new": None}}})


if __name__ == "__main__":
    unittest.main()
