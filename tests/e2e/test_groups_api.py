"""Changing groups over real HTTP: renaming (with a merge), deleting, adding
and removing members, each written in one transaction with its audit rows and
the users file regenerated."""

import json
import unittest

from harness import insert_users, next_page
from test_user_management import ManagedService
from test_users_api import envelope

WHY = ': , " [ and ] are not allowed, nor spaces at either end'


class GroupsApiTest(ManagedService):
    def setUp(self):
        super().setUp()
        # alice: admins, dev (imported); bob: none.
        insert_users(self.box, [
            ("carol", "Carol", "carol@example.org", '["staff","dev","ops"]', 0),
            ("dave", "Dave", "dave@example.org", '["ops","staff"]', 0),
            ("erin", "Erin", "erin@example.org", '["staff","staff"]', 1)])

    def groups_of(self, name):
        return json.loads(self.service.api("GET", f"/api/users/{name}").body)["groups"]

    def call(self, method, path, body=None):
        return self.service.api(method, path, body=None if body is None else
                                body if isinstance(body, (str, bytes)) else json.dumps(body))

    def audit(self):
        return self.box.query("SELECT action, username, success, detail FROM audit_log ORDER BY id")

    def assert_refused(self, resp, status, message):
        self.assertEqual((resp.status, resp.body), (status, envelope(status, message)))

    def test_rename_keeps_each_members_order_and_reaches_the_users_file(self):
        resp = self.call("PATCH", "/api/groups/staff", {"name": "employees"})
        self.assertEqual(resp.status, 200, resp.body)
        self.assertEqual(json.loads(resp.body), {"name": "employees", "members": ["carol", "dave", "erin"]})
        self.assertEqual(self.groups_of("carol"), ["employees", "dev", "ops"])
        self.assertEqual(self.groups_of("dave"), ["ops", "employees"])
        self.assertEqual(self.groups_of("erin"), ["employees"])  # two mentions become one
        self.assert_refused(self.call("GET", "/api/groups/staff"), 404, "Group not found")
        self.wait_for_file(lambda text: "staff" not in text and text.count("- employees") == 3,
                           "the renamed group in the users file")
        self.assertEqual(self.audit(), [
            ("update", name, 1, 'groups: renamed "staff" to "employees"')
            for name in ("carol", "dave", "erin")])

    def test_rename_to_a_taken_name_needs_merge(self):
        resp = self.call("PATCH", "/api/groups/ops", {"name": "dev"})
        self.assert_refused(resp, 409, 'Group "dev" already exists: send "merge": true to merge the two groups')
        self.assertEqual(self.groups_of("dave"), ["ops", "staff"])
        resp = self.call("PATCH", "/api/groups/ops", {"name": "dev", "merge": True})
        self.assertEqual(json.loads(resp.body), {"name": "dev", "members": ["alice", "carol", "dave"]})
        self.assertEqual(self.groups_of("carol"), ["staff", "dev"])  # had both: the new name keeps its place
        self.assertEqual(self.groups_of("dave"), ["dev", "staff"])
        self.assertEqual(self.groups_of("alice"), ["admins", "dev"])
        self.assertEqual([row[:3] for row in self.audit()],
                         [("update", "", 0), ("update", "carol", 1), ("update", "dave", 1)])

    def test_rename_refusals_change_nothing(self):
        before = self.box.query("SELECT username, groups FROM users ORDER BY username")
        cases = [
            ("nothing", {"name": "x"}, 404, "Group not found"),
            ("nothing", {"name": "dev"}, 404, "Group not found"),
            ("staff", {"name": "a,b"}, 400, f'Invalid member "name": invalid group name "a,b"{WHY}'),
            ("staff", {"name": ""}, 400, 'Invalid member "name": invalid group name ""'
                                          ": a group name may not be empty"),
            ("staff", {}, 400, 'Member "name" is required: the group\'s new name'),
            ("staff", {"name": 5}, 400, 'Member "name" must be a string'),
            ("staff", {"name": "x", "merge": "yes"}, 400, 'Member "merge" must be a boolean'),
            ("staff", {"name": "x", "members": []}, 400, 'Unknown member "members"'),
            ("staff", "[]", 400, "Invalid JSON: the body must be an object, not array"),
            ("staff", "", 400, "Invalid JSON: EOF"),
        ]
        for group, body, status, message in cases:
            with self.subTest(body=body):
                self.assert_refused(self.call("PATCH", f"/api/groups/{group}", body), status, message)
        self.assertEqual(self.box.query("SELECT username, groups FROM users ORDER BY username"), before)
        self.assertTrue(all(row[2] == 0 for row in self.audit()))
        self.assertEqual(len(self.audit()), len(cases))
        same = self.call("PATCH", "/api/groups/staff", {"name": "staff"})
        self.assertEqual(json.loads(same.body)["members"], ["carol", "dave", "erin"])

    def test_delete_takes_the_group_from_every_member(self):
        resp = self.call("DELETE", "/api/groups/staff")
        self.assertEqual(json.loads(resp.body),
                         {"message": "Group staff deleted", "success": True, "users": 3})
        self.assertEqual(self.groups_of("carol"), ["dev", "ops"])
        self.assertIsNone(self.groups_of("erin"))  # no groups show as null
        self.assertEqual(self.box.query("SELECT count(*) FROM users")[0][0], 5)
        self.assert_refused(self.call("DELETE", "/api/groups/staff"), 404, "Group not found")
        self.assert_refused(self.call("DELETE", "/api/groups/Dev"), 404, "Group not found")
        self.wait_for_file(lambda text: "staff" not in text, "the group gone from the users file")

    def test_add_members_to_an_existing_and_a_new_group(self):
        resp = self.call("POST", "/api/groups/dev/members", {"usernames": ["bob", "alice", "bob", "dave"]})
        self.assertEqual(json.loads(resp.body), {"name": "dev", "members": ["alice", "bob", "carol", "dave"]})
        self.assertEqual(self.groups_of("dave"), ["ops", "staff", "dev"])
        self.assertEqual(self.groups_of("bob"), ["dev"])
        resp = self.call("POST", "/api/groups/new%20team/members", {"usernames": ["erin"]})
        self.assertEqual(json.loads(resp.body), {"name": "new team", "members": ["erin"]})
        self.assertEqual(self.audit(), [("update", "bob", 1, 'groups: added "dev"'),
                                        ("update", "dave", 1, 'groups: added "dev"'),
                                        ("update", "erin", 1, 'groups: added "new team"')])
        self.wait_for_file(lambda text: "- new team" in text, "the new group in the users file")

    def test_add_members_refusals_change_nothing(self):
        before = self.box.query("SELECT username, groups FROM users ORDER BY username")
        many = [f"user{i}" for i in range(1001)]
        cases = [
            ("dev", {"usernames": ["bob", "nobody", "ghost"]}, 404, 'User not found: "nobody", "ghost"'),
            ("dev", {"usernames": []}, 400, 'Member "usernames" is empty: name at least one user'),
            ("dev", {"usernames": many}, 400,
             'Member "usernames" names more than 1000 users: send them in several requests'),
            ("dev", {"usernames": ["bob", ""]}, 400, 'Member "usernames" holds an empty username'),
            ("dev", {"usernames": "bob"}, 400, 'Member "usernames" must be an array of strings'),
            ("dev", {"usernames": [1]}, 400, 'Member "usernames" must be an array of strings'),
            ("dev", {}, 400, 'Member "usernames" is required'),
            ("dev", {"users": ["bob"]}, 400, 'Unknown member "users"'),
            ("a%2Cb", {"usernames": ["bob"]}, 400, f'invalid group name "a,b"{WHY}'),
            ("%20lead", {"usernames": ["bob"]}, 400, f'invalid group name " lead"{WHY}'),
        ]
        for group, body, status, message in cases:
            with self.subTest(group=group, body=str(body)[:60]):
                self.assert_refused(self.call("POST", f"/api/groups/{group}/members", body), status, message)
        self.assertEqual(self.box.query("SELECT username, groups FROM users ORDER BY username"), before)
        self.assertEqual([row[2] for row in self.audit()], [0] * len(cases))

    def test_a_user_with_a_full_list_refuses_the_whole_request(self):
        full = json.dumps([f"g{i}" for i in range(1000)]).replace(" ", "")
        self.box.query("UPDATE users SET groups = ? WHERE username = 'bob'", (full,))
        resp = self.call("POST", "/api/groups/dev/members", {"usernames": ["dave", "bob"]})
        self.assert_refused(resp, 400, 'User "bob" would have more than 1000 groups')
        self.assertEqual(self.groups_of("dave"), ["ops", "staff"])

    def test_remove_one_member(self):
        resp = self.call("DELETE", "/api/groups/staff/members/dave")
        self.assertEqual(json.loads(resp.body),
                         {"message": "User dave removed from group staff", "success": True})
        self.assertEqual(self.groups_of("dave"), ["ops"])
        self.assert_refused(self.call("DELETE", "/api/groups/staff/members/dave"), 404,
                            "User is not a member of the group")
        self.assert_refused(self.call("DELETE", "/api/groups/staff/members/nobody"), 404, "User not found")
        self.assertEqual(self.audit(), [
            ("update", "dave", 1, 'groups: removed "staff"'),
            ("update", "dave", 0, 'groups: removed "staff": User is not a member of the group'),
            ("update", "nobody", 0, 'groups: removed "staff": User not found')])
        self.wait_for_file(lambda text: (self.user_block("dave") or "").endswith(
            "        groups:\n            - ops\n"), "dave's groups in the users file")

    def test_path_steps_go_in_the_query(self):
        # A browser turns the segments "." and ".." into path steps: the
        # literal segment "name" (and "username") takes them from the query.
        resp = self.call("POST", "/api/groups/name/members?name=..", {"usernames": ["carol"]})
        self.assertEqual(json.loads(resp.body), {"name": "..", "members": ["carol"]})
        self.assertEqual(json.loads(self.call("GET", "/api/groups/name?name=..").body),
                         {"name": "..", "members": ["carol"]})
        self.assert_refused(self.call("GET", "/api/groups/name"), 404, "Group not found")
        self.assert_refused(self.call("GET", "/api/groups/name?name="), 404, "Group not found")
        resp = self.call("PATCH", "/api/groups/name?name=..", {"name": "."})
        self.assertEqual(json.loads(resp.body), {"name": ".", "members": ["carol"]})
        self.assertEqual(self.groups_of("carol"), ["staff", "dev", "ops", "."])
        resp = self.call("DELETE", "/api/groups/name/members/username?name=.&username=carol")
        self.assertEqual(json.loads(resp.body),
                         {"message": "User carol removed from group .", "success": True})
        self.call("POST", "/api/groups/name/members?name=..", {"usernames": ["dave"]})
        resp = self.call("DELETE", "/api/groups/name?name=..")
        self.assertEqual(json.loads(resp.body), {"message": "Group .. deleted", "success": True, "users": 1})
        # A group that is called "name" is still reached without the parameter.
        self.call("POST", "/api/groups/name/members", {"usernames": ["dave"]})
        self.assertEqual(json.loads(self.call("GET", "/api/groups/name").body), {"name": "name", "members": ["dave"]})
        self.assertEqual(self.groups_of("dave"), ["ops", "staff", "name"])


class GroupSummariesTest(ManagedService):
    """GET /api/groups with q, limit or offset: names and member counts, paged."""

    def setUp(self):
        super().setUp()
        # alice: admins, dev (imported); bob: none.
        rows = [(f"member{i:03}", f"M {i}", f"m{i}@example.org",
                 json.dumps([f"team{i % 12}", "all"] + (["Équipe"] if i % 25 == 0 else []),
                            ensure_ascii=False, separators=(",", ":")), 0)
                for i in range(120)]
        rows.append(("twice", "Twice", "twice@example.org", '["all","all","dev"]', 1))
        insert_users(self.box, rows)

    def get(self, query):
        return self.service.api("GET", "/api/groups" + (f"?{query}" if query else ""))

    def summaries(self, query):
        resp = self.get(query)
        self.assertEqual(resp.status, 200, (query, resp))
        return [(g["name"], g["member_count"]) for g in json.loads(resp.body)]

    def test_counts_in_the_order_of_the_full_list(self):
        full = json.loads(self.get("").body)
        self.assertEqual(self.summaries("offset=0"), [(g["name"], len(g["members"])) for g in full])
        counts = dict(self.summaries("q="))
        self.assertEqual(counts["all"], 121)  # twice counts once
        self.assertEqual(counts["dev"], 2)
        self.assertEqual(counts["team0"], 10)
        self.assertEqual(counts["Équipe"], 5)
        self.assertEqual([name for name, _ in self.summaries("q=team1")],
                         ["team1", "team10", "team11"])  # natural order
        self.assertEqual(self.summaries("q=EQUIPE"), [("Équipe", 5)])  # accents and case aside
        self.assertEqual(self.summaries("q=%C3%A9quipe"), [("Équipe", 5)])
        self.assertEqual(self.summaries("q=nothing"), [])
        for query in ("", "members=false", "other=1"):
            resp = self.get(query)
            self.assertIn('"members":', resp.text, query)  # the full list, as before
            self.assertIsNone(resp.header("X-Total-Count"), query)

    def test_paging_follows_the_link_to_the_end(self):
        everything = self.summaries("q=")
        seen, target = [], "/api/groups?limit=5"
        while target:
            resp = self.service.api("GET", target)
            self.assertEqual(resp.header("X-Total-Count"), str(len(everything)))
            page = [(g["name"], g["member_count"]) for g in json.loads(resp.body)]
            self.assertLessEqual(len(page), 5)
            seen += page
            target = next_page(resp)
        self.assertEqual(seen, everything)
        resp = self.get("q=t%C3%AAam&limit=2&offset=2")
        self.assertEqual(resp.header("Link"), '</api/groups?q=t%C3%AAam&limit=2&offset=4>; rel="next"')
        self.assertEqual(resp.header("X-Total-Count"), "12")
        self.assertEqual([g["name"] for g in json.loads(resp.body)], ["team2", "team3"])
        last = self.get("q=team&limit=4&offset=8")
        self.assertIsNone(last.header("Link"))
        past = self.get("limit=10&offset=999")
        self.assertEqual((past.text, past.header("X-Total-Count")), ("[]\n", str(len(everything))))
        self.assertIsNone(self.get("offset=3").header("X-Total-Count"))
        head = self.service.api("HEAD", "/api/groups?limit=1")
        self.assertEqual((head.status, head.body, head.header("X-Total-Count")),
                         (200, b"", str(len(everything))))

    def test_invalid_parameters_name_themselves(self):
        cases = [
            ("limit=0", "limit", "must be an integer from 1 to 1000"),
            ("limit=1001", "limit", "must be an integer from 1 to 1000"),
            ("limit=-1", "limit", "must be an integer from 1 to 1000"),
            ("limit=", "limit", "must be an integer from 1 to 1000"),
            ("limit=99999999999999999999", "limit", "must be an integer from 1 to 1000"),
            ("offset=-1", "offset", "must be an integer of 0 or more"),
            ("offset=1e3", "offset", "must be an integer of 0 or more"),
            ("q=%zz", "q", "malformed percent-encoding"),
            ("q=" + "x" * 1025, "q", "longer than 1024 bytes"),
            ("limit=5&offset=x", "offset", "must be an integer of 0 or more"),
        ]
        for query, name, why in cases:
            resp = self.get(query)
            self.assertEqual((resp.status, resp.body),
                             (400, envelope(400, f'Invalid query parameter "{name}": {why}')), query)
        # Parameters of the users list that groups do not take leave the answer as it was.
        self.assertIn('"members":', self.get("disabled=maybe&group=x").text)


if __name__ == "__main__":
    unittest.main()
