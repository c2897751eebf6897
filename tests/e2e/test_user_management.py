"""Day-to-day user management over real HTTP: changing, disabling and
enabling a user (PATCH), password resets with their mail, groups, and finding
users with search and paging, each with the users file sync behind it."""

import json
import os
import re
import time
import unittest
import urllib.parse

from harness import Sandbox, insert_users, next_page, run_together
from mail_peer import MailServer

from test_users_api import FIXED_DIGEST, IMPORTED, envelope, recomputed_digest

# Why the group list text cannot hold a refused group name.
WHY = ': , " [ and ] are not allowed, nor spaces at either end'
CONTROL = ": control characters are not allowed"

PORTAL_DIGEST = "$argon2id$v=19$m=65536,t=3,p=4$cG9ydGFsc2FsdA$cG9ydGFsaGFzaA"
ALICE_DIGEST = "$argon2id$v=19$m=65536,t=3,p=4$YWxpY2VzYWx0$YWxpY2VoYXNo"  # as IMPORTED has it

EMPTY_UPDATE = ("Empty update: give at least one of display_name, email, groups, add_groups, "
                "remove_groups, disabled")


class ManagedService(unittest.TestCase):
    """The service over the two imported users, with Authelia watching the file."""

    env = {"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST}

    def setUp(self):
        self.box = Sandbox(users=IMPORTED, watch=True)
        self.addCleanup(self.box.close)
        self.service = self.box.start(env=self.env)

    def patch(self, name, body):
        return self.service.api("PATCH", f"/api/users/{name}",
                                body=body if isinstance(body, (str, bytes)) else json.dumps(body))

    def stored(self, name):
        rows = self.box.query("SELECT displayname, email, groups, disabled, password_hash "
                              "FROM users WHERE username = ?", (name,))
        return rows[0] if rows else None

    def update_rows(self, name):
        return self.box.query("SELECT count(*) FROM sync_logs WHERE operation = 'UPDATE' "
                              "AND username = ?", (name,))[0][0]

    def sync_count(self):
        return self.box.query("SELECT count(*) FROM sync_logs WHERE operation = 'SYNC'")[0][0]

    def wait_for_file(self, predicate, what):
        self.service.wait_for(lambda: predicate(self.box.read("users.yml", missing="")), what=what)

    def user_block(self, name):
        """The users file's lines for one user."""
        found = re.search(rf"^    {re.escape(name)}:\n((?:        .*\n)+)", self.box.read("users.yml"), re.M)
        return found.group(1) if found else None


class UpdateTest(ManagedService):
    def test_answer_is_the_get_shape_and_the_change_reaches_the_users_file(self):
        resp = self.patch("alice", {"display_name": "Alice Q. Example", "email": "aq@example.org"})
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("Content-Type"), "application/json")
        self.assertEqual(resp.body, self.service.api("GET", "/api/users/alice").body)
        answer = json.loads(resp.body)
        self.assertEqual((answer["display_name"], answer["email"], answer["groups"]),
                         ("Alice Q. Example", "aq@example.org", ["admins", "dev"]))
        self.assertEqual(list(answer), ["username", "display_name", "email", "groups", "created_at",
                                        "updated_at"])
        self.wait_for_file(lambda text: "displayname: Alice Q. Example\n" in text, "new display name")
        self.assertEqual(self.user_block("alice"),
                         "        displayname: Alice Q. Example\n"
                         f"        password: {ALICE_DIGEST}\n"
                         "        email: aq@example.org\n"
                         "        groups:\n            - admins\n            - dev\n")
        # One UPDATE statement: the log trigger, and again for the timestamp trigger's own UPDATE.
        self.assertEqual(self.update_rows("alice"), 2)

    def test_group_changes(self):
        cases = [
            ({"groups": ["ops", "dev", "ops", "admins"]}, ["ops", "dev", "admins"]),
            ({"groups": []}, None),
            ({"add_groups": ["b", "a", "b"]}, ["b", "a"]),
            ({"add_groups": ["a", "c"], "remove_groups": ["b", "nothing"]}, ["a", "c"]),
            ({"remove_groups": ["a", "c"]}, None),
            ({"add_groups": ["g10", "g9"]}, ["g10", "g9"]),  # given order, not sorted
        ]
        for body, groups in cases:
            resp = self.patch("alice", body)
            self.assertEqual(resp.status, 200, (body, resp))
            self.assertEqual(json.loads(resp.body)["groups"], groups, body)
        self.assertEqual(self.stored("alice")[2], '["g10","g9"]')
        self.wait_for_file(lambda text: "            - g10\n            - g9\n" in text, "groups")

    def test_an_update_that_changes_nothing_writes_nothing(self):
        before = self.box.query("SELECT * FROM users ORDER BY username")
        before_updates = self.update_rows("alice")
        time.sleep(1.1)  # an UPDATE now would give updated_at another second
        shown = json.loads(self.service.api("GET", "/api/users/alice").body)
        for body in ({"display_name": "Alice Example"}, {"groups": ["admins", "dev", "admins"]},
                     {"add_groups": ["dev"]}, {"remove_groups": ["ops"]}, {"disabled": False},
                     {"email": "alice@example.org", "disabled": False}):
            resp = self.patch("alice", body)
            self.assertEqual((resp.status, json.loads(resp.body)), (200, shown), body)
        self.assertEqual(self.update_rows("alice"), before_updates)
        self.assertEqual(self.box.query("SELECT * FROM users ORDER BY username"), before)
        time.sleep(1.5)
        self.assertEqual(self.sync_count(), 0)

    def test_refused_bodies_store_nothing(self):
        cases = [
            ("", "Invalid JSON: EOF"),
            ("{}", EMPTY_UPDATE),
            ("[]", "Invalid JSON: the body must be an object, not array"),
            ("null", "Invalid JSON: the body must be an object, not null"),
            ('{"display_name": "X"} {}', "Invalid JSON: extra data after the JSON value"),
            ('{"display_name": "X"', "Invalid JSON: unexpected EOF"),
            (b'{"display_name": "\xff"}', "Invalid JSON: the body is not valid UTF-8"),
            ('{"display_name": "\\ud800"}', None),
            ('{"groups": [[[[[["a"]]]]]]}', None),
            ('{"Display_Name": "X"}', 'Unknown member "Display_Name"'),
            ('{"extra": 1, "email": "a@b.org"}', 'Unknown member "extra"'),
            ('{"username": "mallory"}', 'Member "username" cannot be changed'),
            ('{"password": "secret"}',
             'Member "password" cannot be set: use POST /api/users/{username}/password-reset'),
            ('{"display_name": null}', 'Member "display_name" must be a string'),
            ('{"display_name": 5}', 'Member "display_name" must be a string'),
            ('{"display_name": ""}', 'Invalid member "display_name": display_name is required'),
            ('{"email": ""}', 'Invalid member "email": email is required'),
            ('{"email": "no-at-sign"}', 'Invalid member "email": invalid email format'),
            ('{"email": "v@x.org> NOTIFY=SUCCESS"}', 'Invalid member "email": invalid email format'),
            ('{"email": "a@x.org\\nforged"}', 'Invalid member "email": invalid email format'),
            ('{"groups": "admins"}', 'Member "groups" must be an array of strings'),
            ('{"groups": ["a", 1]}', 'Member "groups" must be an array of strings'),
            ('{"groups": ["g,admins"]}', 'Invalid member "groups": invalid group name "g,admins"' + WHY),
            ('{"add_groups": [" lead"]}', 'Invalid member "add_groups": invalid group name " lead"' + WHY),
            ('{"add_groups": ["a\\"b"]}', 'Invalid member "add_groups": invalid group name "a\\"b"' + WHY),
            ('{"groups": ["[x]"]}', 'Invalid member "groups": invalid group name "[x]"' + WHY),
            ('{"add_groups": [""]}',
             'Invalid member "add_groups": invalid group name "": a group name may not be empty'),
            ('{"groups": ["ok", ""]}',
             'Invalid member "groups": invalid group name "": a group name may not be empty'),
            ('{"add_groups": ["a\\nb"]}', 'Invalid member "add_groups": invalid group name "a\\nb"' + CONTROL),
            ('{"add_groups": ["\\u0000"]}', 'Invalid member "add_groups": invalid group name "\\x00"' + CONTROL),
            ('{"add_groups": ["x\\t"]}', 'Invalid member "add_groups": invalid group name "x\\t"' + CONTROL),
            ('{"add_groups": ["x\\u0085"]}', 'Invalid member "add_groups": invalid group name "x\u0085"' + CONTROL),
            ('{"groups": ["a"], "add_groups": ["b"]}',
             'Member "groups" cannot be combined with "add_groups" or "remove_groups"'),
            ('{"remove_groups": [], "groups": []}',
             'Member "groups" cannot be combined with "add_groups" or "remove_groups"'),
            ('{"add_groups": ["x"], "remove_groups": ["x"]}',
             'Group "x" is in both "add_groups" and "remove_groups"'),
            ('{"disabled": "true"}', 'Member "disabled" must be a boolean'),
            (json.dumps({"groups": [f"g{i}" for i in range(1001)]}),
             'Invalid member "groups": more than 1000 groups'),
        ]
        before = self.box.query("SELECT * FROM users ORDER BY username")
        for body, message in cases:
            resp = self.patch("alice", body)
            self.assertEqual(resp.status, 400, (body, resp))
            if message is None:
                self.assertTrue(json.loads(resp.body)["error"]["message"].startswith("Invalid JSON: "),
                                resp)
            else:
                self.assertEqual(resp.body, envelope(400, message), body)
        huge = json.dumps({"display_name": "x" * (1024 * 1024)})
        resp = self.patch("alice", huge)
        self.assertEqual((resp.status, resp.body), (413, b"413 Request Entity Too Large"))
        self.assertEqual(self.box.query("SELECT * FROM users ORDER BY username"), before)
        self.assertEqual(self.update_rows("alice"), 0)

    def test_group_names_stored_before_the_rule_stay_readable_and_removable(self):
        insert_users(self.box, [("old", "Old", "old@example.org", '["","tab\there","dev"]', 0)])
        resp = self.service.api("GET", "/api/users/old")
        self.assertEqual(json.loads(resp.body)["groups"], ["", "tab\there", "dev"])
        resp = self.patch("old", {"display_name": "Older", "add_groups": ["ops"]})
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(json.loads(resp.body)["groups"], ["", "tab\there", "dev", "ops"])
        resp = self.patch("old", {"remove_groups": ["", "tab\there"]})
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(json.loads(resp.body)["groups"], ["dev", "ops"])

    def test_too_many_groups_in_the_end_is_refused_in_the_transaction(self):
        self.assertEqual(self.patch("alice", {"groups": [f"g{i}" for i in range(1000)]}).status, 200)
        resp = self.patch("alice", {"add_groups": ["one-more"]})
        self.assertEqual(resp.body, envelope(
            400, 'Invalid member "add_groups": the user would have more than 1000 groups'))
        self.assertEqual(self.patch("alice", {"remove_groups": ["g0"], "add_groups": ["new"]}).status, 200)

    def test_missing_users_and_path_decoding(self):
        insert_users(self.box, [("a b", "A B", "ab@example.org", "[]", 0),
                                ("username", "Literal", "u@example.org", "[]", 0)])
        resp = self.patch("nobody", {"disabled": True})
        self.assertEqual((resp.status, resp.body), (404, envelope(404, "User not found")))
        resp = self.patch("a%20b", {"display_name": "Spaced"})
        self.assertEqual(json.loads(resp.body)["username"], "a b")
        self.assertEqual(self.stored("a b")[0], "Spaced")
        # Decoded exactly as for GET and DELETE, the "username" query parameter included.
        resp = self.patch("username?username=bob", {"display_name": "Bobby"})
        self.assertEqual(json.loads(resp.body)["username"], "bob")
        self.assertEqual(self.stored("username")[0], "Literal")

    def test_disable_and_enable_reach_the_users_file_and_sync_logs(self):
        resp = self.patch("alice", {"disabled": True})
        self.assertTrue(json.loads(resp.body)["disabled"])
        self.wait_for_file(lambda text: (self.user_block("alice") or "").endswith("        disabled: true\n"),
                           "disabled alice")
        self.assertEqual(self.update_rows("alice"), 2)
        self.assertTrue(json.loads(self.service.api("GET", "/api/users/alice").body)["disabled"])
        resp = self.patch("alice", {"disabled": False})
        self.assertNotIn("disabled", json.loads(resp.body))
        self.wait_for_file(lambda text: "disabled" not in (self.user_block("alice") or "disabled"),
                           "enabled alice")
        self.assertEqual(self.update_rows("alice"), 4)
        self.assertIn("        disabled: true\n", self.user_block("bob"))

    def test_every_change_is_in_the_audit_trail(self):
        self.patch("alice", {"display_name": "Alice Q.", "add_groups": ["ops"], "disabled": True})
        self.patch("alice", {"disabled": False})
        self.patch("alice", {"disabled": False})  # no change, no entry
        self.patch("alice", {"email": "bad"})
        self.patch("nobody", {"disabled": True})
        self.assertEqual(self.box.query(
            "SELECT actor, action, username, success, detail FROM audit_log ORDER BY id"), [
            ("bootstrap_admin", "update", "alice", 1, "changed: display_name, groups"),
            ("bootstrap_admin", "disable", "alice", 1, ""),
            ("bootstrap_admin", "enable", "alice", 1, ""),
            ("bootstrap_admin", "update", "alice", 0, 'Invalid member "email": invalid email format'),
            ("bootstrap_admin", "update", "nobody", 0, "User not found")])

    def test_methods_the_router_allows(self):
        cases = [("PUT", "/api/users/alice", "DELETE, GET, HEAD, PATCH"),
                 ("PUT", "/api/users/bulk", "DELETE, GET, HEAD, PATCH, POST"),
                 ("GET", "/api/users/alice/password-reset", "POST"),
                 ("POST", "/api/groups", "GET, HEAD"),
                 ("PUT", "/api/groups/admins", "DELETE, GET, HEAD, PATCH"),
                 ("GET", "/api/groups/admins/members", "POST"),
                 ("GET", "/api/groups/admins/members/alice", "DELETE")]
        for method, path, allow in cases:
            resp = self.service.api(method, path)
            self.assertEqual((resp.status, resp.header("Allow")), (405, allow), (method, path))

    def test_concurrent_group_additions_all_win(self):
        clients = 8
        calls = [lambda i=i: self.patch("alice", {"add_groups": [f"team{i}a", f"team{i}b"]})
                 for i in range(clients)]
        calls += [lambda: self.patch("alice", {"remove_groups": ["dev"]})]
        for resp in run_together(calls):
            self.assertEqual(resp.status, 200, resp)
        groups = json.loads(self.service.api("GET", "/api/users/alice").body)["groups"]
        expected = {"admins"} | {f"team{i}{x}" for i in range(clients) for x in "ab"}
        self.assertEqual(set(groups), expected)
        self.assertEqual(len(groups), len(expected))
        self.assertEqual(groups[0], "admins")
        for i in range(clients):  # each client's pair stays together in its order
            self.assertEqual(groups.index(f"team{i}b"), groups.index(f"team{i}a") + 1)
        self.wait_for_file(lambda text: all(f"- {g}\n" in text for g in expected), "all groups")

    def test_patch_racing_delete_never_leaves_half_a_user(self):
        for round_ in range(15):
            name = f"racer{round_}"
            insert_users(self.box, [(name, "Racer", f"{name}@example.org", '["a"]', 0)])
            patched, deleted = run_together([
                lambda: self.patch(name, {"add_groups": ["b"], "display_name": "Patched"}),
                lambda: self.service.api("DELETE", f"/api/users/{name}")])
            self.assertEqual(deleted.status, 200, deleted)
            self.assertIn(patched.status, (200, 404), patched)
            if patched.status == 200:
                self.assertEqual(json.loads(patched.body)["groups"], ["a", "b"])
            self.assertIsNone(self.stored(name))
        self.wait_for_file(lambda text: "racer" not in text and "    alice:\n" in text, "no racer")

    def test_portal_password_change_survives_a_later_patch(self):
        self.wait_for_file(lambda text: text == IMPORTED, "imported file")
        # Authelia's portal writes a new digest for alice into the users file.
        self.box.write("users.yml", IMPORTED.replace(ALICE_DIGEST, PORTAL_DIGEST))
        resp = self.patch("alice", {"add_groups": ["ops"]})
        self.assertEqual(resp.status, 200)
        self.wait_for_file(lambda text: "            - ops\n" in text, "group ops")
        self.assertIn(f"        password: {PORTAL_DIGEST}\n", self.user_block("alice"))
        self.assertEqual(self.stored("alice")[4], PORTAL_DIGEST)


class UpdateDuringSyncTest(ManagedService):
    def test_the_last_change_is_in_the_last_file_written(self):
        # Enough users that each sync takes a while, so changes land while one runs.
        insert_users(self.box, [(f"user{i:05d}", f"User {i}", f"user{i}@example.org", '["staff"]', 0)
                                for i in range(20000)])
        last = None
        for i in range(25):
            last = f"Version {i}"
            self.assertEqual(self.patch("alice", {"display_name": last}).status, 200)
            time.sleep(0.07)
        self.wait_for_file(lambda text: f"displayname: {last}\n" in text, "last display name")
        time.sleep(1.5)  # a sync still running or pending has ended by now
        self.assertIn(f"displayname: {last}\n", self.user_block("alice"))
        self.assertGreater(self.sync_count(), 1)


class PasswordResetTest(unittest.TestCase):
    def setUp(self):
        self.mail_dir = Sandbox()
        self.addCleanup(self.mail_dir.close)
        self.mail = MailServer(self.mail_dir.dir, refuse=["bob@example.org"])
        self.addCleanup(self.mail.stop)
        self.box = Sandbox(users=IMPORTED, watch=True, smtp={
            "address": f"smtp://127.0.0.1:{self.mail.port}", "sender": "Admin <admin@example.org>"})
        self.addCleanup(self.box.close)
        self.service = self.box.start(env={"QUORVANE_PORTAL_URL": "https://auth.example.org"})

    def reset(self, name):
        return self.service.api("POST", f"/api/users/{name}/password-reset")

    def digest(self, name):
        return self.box.query("SELECT password_hash FROM users WHERE username = ?", (name,))[0][0]

    def assert_digest_of(self, digest, password):
        self.assertEqual(recomputed_digest(digest, password), digest)

    def test_reset_replaces_the_digest_and_mails_no_password(self):
        resp = self.reset("alice")
        self.assertEqual(resp.status, 200, resp)
        answer = json.loads(resp.body)
        self.assertEqual(list(answer), ["username", "placeholder_password", "status"])
        self.assertEqual((answer["username"], answer["status"]), ("alice", "reset"))
        password = answer["placeholder_password"]
        self.assertEqual(len(password), 16)
        digest = self.digest("alice")
        self.assertNotEqual(digest, ALICE_DIGEST)
        self.assert_digest_of(digest, password)
        self.service.wait_for(lambda: f"password: {digest}\n" in self.box.read("users.yml"),
                              what="new digest in the users file")

        mails = self.mail.mails(count=1)
        self.assertEqual(len(mails), 1)
        self.assertEqual(mails[0]["rcpt_tos"], ["alice@example.org"])
        headers, _, html = mails[0]["data"].partition("\r\n\r\n")
        self.assertIn("Subject: Your Authelia Password Was Reset\r\n", headers + "\r\n")
        # like the welcome mail, the reset mail leads to the portal and holds no password
        escaped = password.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')
        self.assertNotIn(escaped, html)
        self.assertNotIn(password, mails[0]["data"])
        self.assertIn("Reset Password", html)
        self.assertIn("https://auth.example.org", html)
        self.assertIn("<strong>alice</strong>", html)

        stopped = self.service.stop()
        self.assertIn("✓ Password reset email sent to alice@example.org\n", stopped.stdout)
        places = {"stdout": stopped.stdout, "stderr": stopped.stderr,
                  "users file": self.box.read("users.yml"),
                  "sync_logs": repr(self.box.query("SELECT * FROM sync_logs"))}
        database = b""
        for extra in ("", "-wal", "-shm"):
            if os.path.exists(self.box.db_path + extra):
                with open(self.box.db_path + extra, "rb") as f:
                    database += f.read()
        for place, text in places.items():
            self.assertNotIn(password, text, place)
        self.assertNotIn(password.encode(), database)

    def test_failed_mail_and_missing_users(self):
        resp = self.reset("bob")
        self.assertEqual(json.loads(resp.body)["status"], "reset (email failed)")
        self.assertRegex(self.service.stderr, r"Failed to send password reset email to bob@example\.org: "
                                              r"SMTP send failed: .*550")
        resp = self.reset("nobody")
        self.assertEqual((resp.status, resp.body), (404, envelope(404, "User not found")))
        self.assertEqual(self.box.query(
            "SELECT action, username, success, detail FROM audit_log ORDER BY id"), [
            ("password-reset", "bob", 1, "reset (email failed)"),
            ("password-reset", "nobody", 0, "User not found")])

    def test_a_reset_wins_over_an_older_portal_change(self):
        self.service.api("PATCH", "/api/users/bob", body=json.dumps({"add_groups": ["x"]}))
        self.service.wait_for(lambda: "            - x\n" in self.box.read("users.yml"), what="sync")
        # The user set a password in the portal; no change through the API has synced since.
        self.box.write("users.yml", self.box.read("users.yml").replace(ALICE_DIGEST, PORTAL_DIGEST))
        password = json.loads(self.reset("alice").body)["placeholder_password"]
        digest = self.digest("alice")
        self.assert_digest_of(digest, password)
        self.service.wait_for(lambda: f"password: {digest}\n" in self.box.read("users.yml"),
                              what="reset digest in the users file")
        time.sleep(1.2)
        self.service.api("PATCH", "/api/users/bob", body=json.dumps({"add_groups": ["later"]}))
        self.service.wait_for(lambda: "            - later\n" in self.box.read("users.yml"), what="sync")
        self.assertEqual(self.digest("alice"), digest)
        self.assertNotIn(PORTAL_DIGEST, self.box.read("users.yml"))


class GroupsTest(ManagedService):
    def test_groups_and_members_in_natural_order(self):
        insert_users(self.box, [
            ("user10", "U10", "u10@example.org", '["g10","staff"]', 0),
            ("user2", "U2", "u2@example.org", '["g9","staff","staff"]', 1),
            ("User1", "U1", "u1@example.org", '["two words", "staff"]', 0),
            ("none", "None", "none@example.org", "[]", 0)])
        resp = self.service.api("GET", "/api/groups")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.text,
                         '[{"name":"admins","members":["alice"]},{"name":"dev","members":["alice"]},'
                         '{"name":"g9","members":["user2"]},{"name":"g10","members":["user10"]},'
                         '{"name":"staff","members":["User1","user2","user10"]},'
                         '{"name":"two words","members":["User1"]}]\n')
        resp = self.service.api("GET", "/api/groups/two%20words")
        self.assertEqual(resp.text, '{"name":"two words","members":["User1"]}\n')
        resp = self.service.api("GET", "/api/groups/staff")
        self.assertEqual(json.loads(resp.body)["members"], ["User1", "user2", "user10"])
        for missing in ("nobody", "Staff", "sta", "two"):
            resp = self.service.api("GET", f"/api/groups/{missing}")
            self.assertEqual((resp.status, resp.body), (404, envelope(404, "Group not found")), missing)
        head = self.service.api("HEAD", "/api/groups")
        self.assertEqual((head.status, head.body), (200, b""))

    def test_no_groups_is_an_empty_list(self):
        self.box.query("UPDATE users SET groups = '[]'")
        self.assertEqual(self.service.api("GET", "/api/groups").text, "[]\n")


class FindUsersTest(unittest.TestCase):
    """Search and paging over a few thousand users."""

    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox(watch=True)
        cls.service = cls.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        rows = []
        for i in range(3000):
            groups = ["staff"] + (["dev"] if i % 3 == 0 else []) + (["devops"] if i % 5 == 0 else [])
            display = "Chloé Dubois" if i % 100 == 7 else f"Person {i}"
            rows.append((f"user{i:04d}", display, f"user{i:04d}@{'corp' if i % 2 else 'example'}.org",
                         json.dumps(groups, separators=(",", ":")), 1 if i % 7 == 0 else 0))
        rows.append(("100%_sure", "Percent", "p@example.org", "[]", 0))
        rows.append(("legacy", "Legacy", "l@example.org", '["a, b", "g,admins"]', 0))
        insert_users(cls.box, rows)
        cls.users = cls.box.query("SELECT username, displayname, email, groups, disabled, "
                                  "created_at, updated_at FROM users")

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def get(self, query):
        return self.service.api("GET", "/api/users" + (f"?{query}" if query else ""))

    def names(self, query):
        resp = self.get(query)
        self.assertEqual(resp.status, 200, (query, resp))
        return [u["username"] for u in json.loads(resp.body)]

    def expected(self, keep):
        return sorted((u[0] for u in self.users if keep(u)), key=lambda n: n.encode())

    def test_without_parameters_the_answer_is_unchanged(self):
        def rfc3339(stored):
            return stored.replace(" ", "T") + "Z"
        expected = []
        for name, display, email, groups, disabled, created, updated in sorted(
                self.users, key=lambda u: u[0].encode()):
            user = {"username": name, "display_name": display, "email": email,
                    "groups": [g.strip('" ') for g in groups.strip("[]").split(",")] if groups != "[]" else None}
            if disabled:
                user["disabled"] = True
            user["created_at"], user["updated_at"] = rfc3339(created), rfc3339(updated)
            expected.append(user)
        text = json.dumps(expected, ensure_ascii=False, separators=(",", ":")) + "\n"
        for query in ("", "username=bob", "other=1&x"):
            resp = self.get(query)
            self.assertEqual(resp.text, text, query)
            self.assertIsNone(resp.header("X-Total-Count"))
            self.assertIsNone(resp.header("Link"))

    def test_filters(self):
        cases = [
            ("q=USER000", lambda u: "user000" in u[0]),
            ("q=chlo%C3%89", lambda u: u[1] == "Chloé Dubois"),
            ("q=CORP.ORG", lambda u: "corp.org" in u[2]),
            ("q=%25_", lambda u: u[0] == "100%_sure"),
            ("q=", lambda u: True),
            ("group=dev", lambda u: '"dev"' in u[3]),
            ("group=devops", lambda u: '"devops"' in u[3]),
            ("group=de", lambda u: False),
            ("group=a", lambda u: u[0] == "legacy"),  # as the API shows "a, b": groups a and b
            ("group=admins", lambda u: u[0] == "legacy"),
            ("disabled=true", lambda u: u[4] == 1),
            ("disabled=false&group=dev", lambda u: u[4] == 0 and '"dev"' in u[3]),
            ("q=person+1&disabled=true", lambda u: "person 1" in u[1].lower() and u[4] == 1),
            ("group=dev&group=devops", lambda u: '"dev"' in u[3]),  # the first counts
        ]
        for query, keep in cases:
            self.assertEqual(self.names(query), self.expected(keep), query)
        self.assertEqual(self.names("q=chlo%C3%A9&limit=1000"), self.names("q=CHLO%C3%89"))

    def test_paging_follows_the_link_header_to_the_end(self):
        expected = self.expected(lambda u: '"dev"' in u[3])
        seen, target, pages = [], "/api/users?group=dev&limit=300", 0
        while target:
            resp = self.service.api("GET", target)
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.header("X-Total-Count"), str(len(expected)))
            page = [u["username"] for u in json.loads(resp.body)]
            self.assertLessEqual(len(page), 300)
            seen += page
            pages += 1
            target = next_page(resp)
            if target is None:
                break
            self.assertTrue(target.startswith("/api/users?"), target)
            self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)["offset"],
                             [str(len(seen))])
        self.assertEqual(seen, expected)
        self.assertEqual(pages, -(-len(expected) // 300))

    def test_link_keeps_the_filter_encoded(self):
        resp = self.get("q=%C3%A9+d&limit=5&offset=5&username=x")
        self.assertEqual(resp.header("Link"), '</api/users?q=%C3%A9%20d&limit=5&offset=10>; rel="next"')
        total = len(self.expected(lambda u: "é d" in u[1].lower()))
        self.assertEqual(resp.header("X-Total-Count"), str(total))
        last = self.get(f"q=%C3%A9+d&limit=5&offset={total - 5}")
        self.assertIsNone(last.header("Link"))
        past = self.get("limit=10&offset=999999")
        self.assertEqual((past.text, past.header("X-Total-Count")), ("[]\n", str(len(self.users))))
        self.assertIsNone(self.get("offset=10").header("X-Total-Count"))
        self.assertEqual(self.names("offset=3000"), self.expected(lambda u: True)[3000:])

    def test_invalid_parameters_name_themselves(self):
        cases = [
            ("limit=0", "limit", "must be an integer from 1 to 1000"),
            ("limit=1001", "limit", "must be an integer from 1 to 1000"),
            ("limit=-1", "limit", "must be an integer from 1 to 1000"),
            ("limit=+5", "limit", "must be an integer from 1 to 1000"),
            ("limit=", "limit", "must be an integer from 1 to 1000"),
            ("limit=99999999999999999999", "limit", "must be an integer from 1 to 1000"),
            ("offset=-1", "offset", "must be an integer of 0 or more"),
            ("offset=1e3", "offset", "must be an integer of 0 or more"),
            ("disabled=yes", "disabled", "must be true or false"),
            ("disabled=True", "disabled", "must be true or false"),
            ("q=%zz", "q", "malformed percent-encoding"),
            ("group=a;b", "group", "malformed percent-encoding"),
            ("q=" + "x" * 1025, "q", "longer than 1024 bytes"),
        ]
        for query, name, why in cases:
            resp = self.get(query)
            self.assertEqual(resp.body, envelope(400, f'Invalid query parameter "{name}": {why}'), query)


if __name__ == "__main__":
    unittest.main()
