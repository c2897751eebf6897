"""Users API reads, deletion and bulk creation over real HTTP, with the users file sync."""

import base64
import json
import os
import re
import subprocess
import threading
import unittest

from harness import Sandbox

FIXED_DIGEST = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"
ALPHABET = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%^&*()_[]{}|;:,.<>?")

IMPORTED = """users:
    alice:
        displayname: Alice Example
        password: $argon2id$v=19$m=65536,t=3,p=4$YWxpY2VzYWx0$YWxpY2VoYXNo
        email: alice@example.org
        groups:
            - admins
            - dev
    bob:
        displayname: Bob
        password: $argon2id$v=19$m=65536,t=3,p=4$Ym9ic2FsdA$Ym9iaGFzaA
        email: bob@example.org
        groups: []
        disabled: true
"""


def envelope(code, message):
    return json.dumps({"error": {"code": str(code), "message": message}},
                      separators=(", ", ": "), ensure_ascii=False).encode()


def recomputed_digest(digest, password):
    """The argon2 program's digest of password with the parameters and salt of
    an argon2id digest; None when digest is no argon2id digest."""
    match = re.fullmatch(r"\$argon2id\$v=19\$m=(\d+),t=(\d+),p=(\d+)\$([^$]+)\$([^$]+)", digest)
    if match is None:
        return None
    m, t, p, salt, _ = match.groups()
    raw_salt = base64.b64decode(salt + "=" * (-len(salt) % 4))
    again = subprocess.run(["argon2", raw_salt.decode(), "-id", "-t", t, "-k", m, "-p", p,
                            "-l", "32", "-e"], input=password.encode(), capture_output=True)
    return again.stdout.decode().strip()


def bulk(*users):
    return json.dumps({"users": list(users)})


def user(name, email=None, display=None, groups=None):
    entry = {"username": name, "display_name": display or name.title(),
             "email": email or f"{name}@example.org"}
    if groups is not None:
        entry["groups"] = groups
    return entry


class UsersApiTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(users=IMPORTED, watch=True)
        self.addCleanup(self.box.close)
        self.service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed",
                                           "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST})

    def sync_rows(self):
        return self.box.query("SELECT operation, username, success, error FROM sync_logs "
                              "WHERE operation IN ('SYNC', 'RESTART') ORDER BY id")

    def wait_for_syncs(self, count):
        self.service.wait_for(lambda: len(self.sync_rows()) >= count, what=f"{count} syncs")

    def test_list_and_get_byte_for_byte(self):
        # An UPDATE would have its trigger refresh updated_at: put the rows back with set times.
        with self.box.db() as conn:
            conn.execute("CREATE TEMP TABLE saved AS SELECT * FROM main.users")
            conn.execute("DELETE FROM main.users")
            conn.execute("INSERT INTO main.users SELECT username, displayname, email, password_hash, "
                         "groups, disabled, '2024-05-01 10:00:00', '2024-05-01 10:00:00.250', "
                         "attributes, expires_at FROM saved")
        resp = self.service.api("GET", "/api/users?username=bob")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("Content-Type"), "application/json")
        self.assertEqual(resp.text,
                         '[{"username":"alice","display_name":"Alice Example","email":"alice@example.org",'
                         '"groups":["admins","dev"],"created_at":"2024-05-01T10:00:00Z",'
                         '"updated_at":"2024-05-01T10:00:00.25Z"},'
                         '{"username":"bob","display_name":"Bob","email":"bob@example.org",'
                         '"groups":null,"disabled":true,"created_at":"2024-05-01T10:00:00Z",'
                         '"updated_at":"2024-05-01T10:00:00.25Z"}]\n')
        resp = self.service.api("GET", "/api/users/alice")
        self.assertEqual(resp.text,
                         '{"username":"alice","display_name":"Alice Example","email":"alice@example.org",'
                         '"groups":["admins","dev"],"created_at":"2024-05-01T10:00:00Z",'
                         '"updated_at":"2024-05-01T10:00:00.25Z"}\n')
        self.box.query("UPDATE users SET created_at = 'yesterday' WHERE username = 'bob'")
        self.assertIn('"created_at":"yesterday"', self.service.api("GET", "/api/users/bob").text)

    def test_username_rules(self):
        self.box.query("INSERT INTO users (username, displayname, email, password_hash) VALUES "
                       "('a b', 'A B', 'ab@x', 'h'), ('username', 'Literal', 'u@x', 'h'), "
                       "('x&y', 'Amp', 'xy@x', 'h')")
        self.assertEqual(json.loads(self.service.api("GET", "/api/users/a%20b").body)["username"], "a b")
        self.assertEqual(json.loads(self.service.api("GET", "/api/users/username?username=alice").body)
                         ["username"], "alice")
        self.assertEqual(json.loads(self.service.api("GET", "/api/users/username?username=").body)
                         ["username"], "username")
        self.assertEqual(json.loads(self.service.api("GET", "/api/users/username").body)
                         ["username"], "username")
        resp = self.service.api("GET", "/api/users/nobody")
        self.assertEqual((resp.status, resp.body), (404, envelope(404, "User not found")))
        resp = self.service.api("DELETE", "/api/users/x%26y")
        self.assertEqual(resp.text, '{"message":"User x\\u0026y deleted","success":true}\n')

    def test_delete_regenerates_the_users_file(self):
        resp = self.service.api("DELETE", "/api/users/nobody")
        self.assertEqual((resp.status, resp.body), (404, envelope(404, "User not found")))
        resp = self.service.api("DELETE", "/api/users/alice")
        self.assertEqual((resp.status, resp.text),
                         (200, '{"message":"User alice deleted","success":true}\n'))
        self.wait_for_syncs(1)
        self.assertEqual(self.box.read("users.yml"),
                         "users:\n    bob:\n        displayname: Bob\n"
                         "        password: $argon2id$v=19$m=65536,t=3,p=4$Ym9ic2FsdA$Ym9iaGFzaA\n"
                         "        email: bob@example.org\n        groups: []\n        disabled: true\n")
        self.assertEqual(self.sync_rows(), [("SYNC", "", 1, "")])
        self.assertEqual(self.box.calls(), [])  # watch: no reload command
        self.assertIn(f"✓ Generated YAML with 1 users at {self.box.users_path}\n", self.service.stdout)
        deletes = self.box.query("SELECT username FROM sync_logs WHERE operation = 'DELETE'")
        self.assertEqual(deletes, [("alice",)])
        timestamp = self.box.query("SELECT timestamp FROM sync_logs WHERE operation = 'SYNC'")[0][0]
        self.assertRegex(timestamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_the_last_user_is_never_deleted(self):
        # Authelia does not start with "users: {}": the last user stays, and
        # neither the table nor the users file changes.
        self.assertEqual(self.service.api("DELETE", "/api/users/alice").status, 200)
        self.wait_for_syncs(1)
        before = self.box.read("users.yml")
        rows = self.box.query("SELECT * FROM users")
        for _ in range(2):
            resp = self.service.api("DELETE", "/api/users/bob")
            self.assertEqual((resp.status, resp.body), (409, envelope(
                409, "Cannot delete the last user: Authelia does not start with an empty users file")))
        resp = self.service.api("DELETE", "/api/users/nobody")
        self.assertEqual((resp.status, resp.body), (404, envelope(404, "User not found")))
        self.assertEqual(self.box.query("SELECT * FROM users"), rows)
        self.assertEqual(self.box.query("SELECT count(*) FROM sync_logs WHERE operation = 'DELETE'"),
                         [(1,)])
        self.assertEqual(self.box.read("users.yml"), before)
        self.assertEqual(len(self.sync_rows()), 1)

    def test_bulk_statuses(self):
        body = bulk(user("carol", groups=["admins", "dev"]), user("dave", groups=[]),
                    {"username": "erin", "display_name": "Erin", "email": "no-at-sign"},
                    {"username": "frank"}, user("alice"), user("carol"), user("Carol"))
        resp = self.service.api("POST", "/api/users/bulk", body=body)
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.header("Content-Type"), "application/json")
        self.assertTrue(resp.text.endswith("}\n"))
        answer = json.loads(resp.body)
        statuses = [(u["username"], u["status"], "placeholder_password" in u) for u in answer["users"]]
        self.assertEqual(statuses, [
            ("carol", "created", True), ("dave", "created", True),
            ("erin", "validation failed: invalid email format", False),
            ("frank", "validation failed: display_name is required", False),
            ("alice", "user already exists", False), ("carol", "user already exists", False),
            ("Carol", "created", True)])
        self.assertEqual((answer["success"], answer["created"]), (True, 3))
        self.assertEqual(list(answer), ["success", "created", "users"])
        self.assertEqual(list(answer["users"][0]),
                         ["username", "display_name", "email", "placeholder_password", "status"])
        for entry in answer["users"]:
            if "placeholder_password" in entry:
                self.assertEqual(len(entry["placeholder_password"]), 16)
                self.assertTrue(set(entry["placeholder_password"]) <= ALPHABET)
        rows = self.box.query("SELECT username, groups, disabled, password_hash FROM users "
                              "WHERE username IN ('carol', 'dave', 'Carol') ORDER BY username")
        self.assertEqual(rows, [("Carol", "[]", 0, FIXED_DIGEST), ("carol", '["admins","dev"]', 0, FIXED_DIGEST),
                                ("dave", "[]", 0, FIXED_DIGEST)])
        self.service.wait_for(lambda: "        - admins\n" in self.box.read("users.yml")
                              and "    Carol:\n" in self.box.read("users.yml"), what="users file")

    def test_group_names_the_group_list_cannot_hold_are_refused(self):
        # Stored, "g,admins" would read back as the two groups g and admins:
        # a user meant for one group would land in admins.
        # An empty name or a control character: the group name rules refuse them, and the
        # users file would hold "- \"\"", a block scalar, "\0".
        body = bulk(user("gina", groups=["g,admins"]), user("hank", groups=[" admins"]),
                    user("ivy", groups=['a"b', "[x]"]), user("jo", groups=["two words"]),
                    user("kai", groups=[""]), user("lu", groups=["a\nb"]),
                    user("mo", groups=["\u0000"]), user("ned", groups=["x\t"]))
        answer = json.loads(self.service.api("POST", "/api/users/bulk", body=body).body)
        why = ': , " [ and ] are not allowed, nor spaces at either end'
        control = ": control characters are not allowed"
        self.assertEqual([u["status"] for u in answer["users"]], [
            'validation failed: invalid group name "g,admins"' + why,
            'validation failed: invalid group name " admins"' + why,
            'validation failed: invalid group name "a\\"b"' + why,
            "created",
            'validation failed: invalid group name "": a group name may not be empty',
            'validation failed: invalid group name "a\\nb"' + control,
            'validation failed: invalid group name "\\x00"' + control,
            'validation failed: invalid group name "x\\t"' + control])
        self.assertEqual(self.box.query("SELECT username, groups FROM users WHERE username IN "
                                        "('gina', 'hank', 'ivy', 'jo', 'kai', 'lu', 'mo', 'ned')"),
                         [("jo", '["two words"]')])
        groups = json.loads(self.service.api("GET", "/api/groups").body)
        self.assertNotIn("", [g["name"] for g in groups])

    def test_request_level_errors_store_nothing(self):
        cases = [
            ("", 400, "Invalid JSON: EOF"),
            ("{}", 400, "No users provided"),
            ('{"users": null}', 400, "No users provided"),
            ('{"users": []}', 400, "No users provided"),
            ('{"users": [{"username": 5}]}', 400, None),
            ('{"users": [{"username": "a", "groups": "admins"}]}', 400, None),
            ("[" * 100000, 400, None),
            (bulk(*[user(f"u{i}") for i in range(1001)]), 400, "Batch size too large (max 1000 users)"),
        ]
        for body, status, message in cases:
            resp = self.service.api("POST", "/api/users/bulk", body=body)
            self.assertEqual(resp.status, status, body[:80])
            if message is not None:
                self.assertEqual(resp.body, envelope(status, message))
            else:
                self.assertTrue(json.loads(resp.body)["error"]["message"].startswith("Invalid JSON: "))
        self.assertEqual(self.box.query("SELECT count(*) FROM users"), [(2,)])

    def test_lenient_decoding(self):
        body = '{"Users": [{"USERNAME": "gina", "Display_Name": "Gina", "email": "g@x", "extra": 1,' \
               ' "groups": null}]} trailing garbage'
        answer = json.loads(self.service.api("POST", "/api/users/bulk", body=body).body)
        self.assertEqual(answer["users"][0]["status"], "created")
        self.assertEqual(self.box.query("SELECT groups FROM users WHERE username='gina'"), [("[]",)])

    def test_every_user_failing_is_still_200(self):
        answer = json.loads(self.service.api("POST", "/api/users/bulk",
                                             body=bulk(user("alice"), {"username": ""})).body)
        self.assertEqual(answer, {"success": False, "created": 0, "users": [
            {"username": "alice", "display_name": "Alice", "email": "alice@example.org",
             "status": "user already exists"},
            {"username": "", "display_name": "", "email": "",
             "status": "validation failed: username is required"}]})

    def test_a_thousand_users_are_accepted(self):
        resp = self.service.api("POST", "/api/users/bulk",
                                body=bulk(*[user(f"user{i}") for i in range(1000)]))
        self.assertEqual(resp.status, 200)
        self.assertEqual(json.loads(resp.body)["created"], 1000)
        self.assertEqual(self.box.query("SELECT count(*) FROM users"), [(1002,)])
        self.assertEqual(self.box.query("SELECT count(*) FROM sync_logs WHERE operation='CREATE'"),
                         [(1002,)])
        self.service.wait_for(lambda: "    user999:\n" in self.box.read("users.yml"), what="last user")
        names = re.findall(r"^    (\S+):$", self.box.read("users.yml"), re.M)
        self.assertEqual(names[:4], ["alice", "bob", "user0", "user1"])
        self.assertEqual(names[-1], "user999")
        self.assertLess(len(self.sync_rows()), 100)

    def test_ten_quick_deletes_make_at_most_two_syncs(self):
        self.box.query("INSERT INTO users (username, displayname, email, password_hash) "
                       + "VALUES " + ", ".join(f"('d{i}', 'D', 'd@x', 'h')" for i in range(10)))
        threads = [threading.Thread(target=self.service.api, args=("DELETE", f"/api/users/d{i}"))
                   for i in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.wait_for_syncs(1)
        import time
        time.sleep(1.5)
        self.assertLessEqual(len(self.sync_rows()), 2)
        self.assertNotIn("d9:", self.box.read("users.yml"))


class DigestTest(unittest.TestCase):
    """With the argon2 stand-in: the stored digest is the one printed for that password."""

    def setUp(self):
        self.box = Sandbox(watch=True)
        self.addCleanup(self.box.close)
        self.service = self.box.start()

    def test_digest_matches_the_password_and_the_password_never_leaks(self):
        answer = json.loads(self.service.api("POST", "/api/users/bulk",
                                             body=bulk(user("hana"), user("ivan"))).body)
        passwords = {u["username"]: u["placeholder_password"] for u in answer["users"]}
        for name, password in passwords.items():
            digest = self.box.query("SELECT password_hash FROM users WHERE username = ?", (name,))[0][0]
            self.assertEqual(recomputed_digest(digest, password), digest)
        self.service.wait_for(lambda: "    ivan:\n" in self.box.read("users.yml"), what="sync")
        stopped = self.service.stop()
        with open(self.box.db_path, "rb") as f:
            database = f.read()
        for extra in ("-wal", "-shm"):
            if os.path.exists(self.box.db_path + extra):
                with open(self.box.db_path + extra, "rb") as f:
                    database += f.read()
        users_file = self.box.read("users.yml")
        for password in passwords.values():
            for place, text in (("stdout", stopped.stdout), ("stderr", stopped.stderr),
                                ("users file", users_file)):
                self.assertNotIn(password, text, place)
            self.assertNotIn(password.encode(), database)

    def test_hash_failures_reach_the_status(self):
        self.service.stop()
        service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "raw",
                                      "STANDIN_AUTHELIA_OUTPUT": "Digest: $x\\nboom\\n",
                                      "STANDIN_AUTHELIA_EXIT": "1"})
        answer = json.loads(service.api("POST", "/api/users/bulk", body=bulk(user("jo"))).body)
        self.assertEqual(answer["users"][0]["status"],
                         "password hash failed: authelia crypto failed: exit status 1, output: Digest: $x\nboom\n")
        service.stop()
        service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "raw",
                                      "STANDIN_AUTHELIA_OUTPUT": "no marker\\n"})
        answer = json.loads(service.api("POST", "/api/users/bulk", body=bulk(user("jo"))).body)
        self.assertEqual(answer["users"][0]["status"],
                         "password hash failed: could not parse hash from authelia output: no marker\n")
        self.assertEqual(self.box.query("SELECT count(*) FROM users"), [(0,)])


class ReloadTest(unittest.TestCase):
    """Without watch: systemctl, the pkill fallback, and total failure."""

    def setUp(self):
        self.box = Sandbox(watch=False)
        self.addCleanup(self.box.close)

    def delete_and_wait(self, env):
        self.box.write("users.yml", IMPORTED)
        service = self.box.start(env=dict(env, STANDIN_AUTHELIA_MODE="fixed"))
        self.assertEqual(service.api("DELETE", "/api/users/alice").status, 200)
        service.wait_for(lambda: len(self.box.query(
            "SELECT 1 FROM sync_logs WHERE operation = 'RESTART'")) >= 1, what="restart row")
        service.stop()
        return service

    def restart_rows(self):
        return self.box.query("SELECT operation, username, success, error FROM sync_logs "
                              "WHERE operation IN ('SYNC', 'RESTART') ORDER BY id")

    def test_systemctl_success(self):
        service = self.delete_and_wait({})
        self.assertEqual(self.box.calls(), ["systemctl restart authelia"])
        self.assertIn("✓ Authelia service restarted via systemctl\n", service.stdout)
        self.assertEqual(self.restart_rows(), [("SYNC", "", 1, ""), ("RESTART", "", 1, "")])

    def test_pkill_fallback(self):
        service = self.delete_and_wait({"STANDIN_SYSTEMCTL_EXIT": "1",
                                        "STANDIN_SYSTEMCTL_OUTPUT": "Access denied\\n"})
        self.assertEqual(self.box.calls(), ["systemctl restart authelia", "pkill -HUP authelia"])
        self.assertIn("Systemctl restart failed: exit status 1, output: Access denied\n\n"
                      "⚠ Systemctl failed, trying fallback restart methods\n"
                      "✓ Sent SIGHUP to authelia processes\n", service.stdout)
        self.assertEqual(self.restart_rows(), [("SYNC", "", 1, ""), ("RESTART", "", 1, "")])

    def test_total_failure(self):
        service = self.delete_and_wait({"STANDIN_SYSTEMCTL_EXIT": "1", "STANDIN_PKILL_EXIT": "1"})
        self.assertIn("Systemctl restart failed: exit status 1, output: \n"
                      "⚠ Systemctl failed, trying fallback restart methods\n"
                      "⚠ Could not restart Authelia. Manual restart may be required.\n"
                      "  Ensure Authelia is configured with watch: true for automatic reloads.\n"
                      "Authelia restart failed: failed to restart authelia via any method\n",
                      service.stdout)
        self.assertEqual(self.restart_rows(), [
            ("SYNC", "", 1, ""), ("RESTART", "", 0, "failed to restart authelia via any method")])

    def test_systemctl_missing(self):
        os.remove(os.path.join(self.box.bin, "systemctl"))
        service = self.delete_and_wait({"PATH": self.box.bin})
        self.assertIn('Systemctl restart failed: exec: "systemctl": executable file not found in $PATH, '
                      "output: \n", service.stdout)
        self.assertEqual(self.box.calls(), ["pkill -HUP authelia"])


class SyncFaultTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(users=IMPORTED, watch=True)
        self.addCleanup(self.box.close)

    def test_directory_at_the_users_file_path(self):
        service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        os.remove(self.box.users_path)
        os.makedirs(self.box.users_path)
        self.assertEqual(service.api("DELETE", "/api/users/alice").status, 200)
        service.wait_for(lambda: self.box.query("SELECT 1 FROM sync_logs WHERE operation='SYNC'"),
                         what="sync row")
        row = self.box.query("SELECT success, error FROM sync_logs WHERE operation='SYNC'")[0]
        self.assertEqual(row[0], 0)
        self.assertRegex(row[1], "^failed to rename temporary file: rename "
                         + re.escape(self.box.users_path) + r"\.tmp\.[0-9a-f]{16} "
                         + re.escape(self.box.users_path) + ": is a directory$")
        self.assertEqual(self.temporary_files(), [])
        self.assertIn("YAML generation failed: " + row[1] + "\n", service.stdout)

    def test_a_failed_sync_is_retried_until_one_succeeds(self):
        service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        self.assertEqual(service.request("GET", "/api/sync").status, 401)
        status = json.loads(service.api("GET", "/api/sync").body)
        self.assertEqual(status, {"last_attempt": None, "changes_waiting": 0})

        os.remove(self.box.users_path)
        os.makedirs(self.box.users_path)  # the rename fails, even for root
        self.assertEqual(service.api("DELETE", "/api/users/alice").status, 200)
        service.wait_for(lambda: self.box.query("SELECT 1 FROM sync_logs WHERE operation='SYNC'"),
                         what="a failed sync")
        resp = service.api("GET", "/api/sync")
        self.assertEqual(resp.status, 200)
        status = json.loads(resp.body)
        self.assertEqual(status["last_attempt"]["success"], False)
        self.assertTrue(status["last_attempt"]["error"].startswith(
            "failed to rename temporary file: "), status)
        self.assertEqual(status["changes_waiting"], 1)
        self.assertIn("next_retry", status)

        # The fault clears; no change comes, yet the users file catches up.
        os.rmdir(self.box.users_path)
        service.wait_for(lambda: os.path.isfile(self.box.users_path)
                         and "alice:" not in self.box.read("users.yml"), timeout=20,
                         what="the retried sync")
        service.wait_for(lambda: json.loads(service.api("GET", "/api/sync").body)
                         ["last_attempt"]["success"], what="the success shown")
        status = json.loads(service.api("GET", "/api/sync").body)
        self.assertEqual((status["last_attempt"]["error"], status["changes_waiting"]), ("", 0))
        self.assertNotIn("next_retry", status)
        rows = self.box.query("SELECT success FROM sync_logs WHERE operation='SYNC' ORDER BY id")
        self.assertGreaterEqual(len(rows), 2)
        self.assertEqual(rows[-1], (1,))

    def temporary_files(self):
        return sorted(name for name in os.listdir(self.box.dir) if name.startswith("users.yml.tmp"))

    def test_what_is_planted_at_the_old_temporary_name_is_left_alone(self):
        # Whoever may write the users file's directory could plant a link to
        # another file, or a FIFO, at a fixed temporary name: the sync neither
        # writes through the one nor waits on the other.
        target = self.box.write("private.key", "-----BEGIN PRIVATE KEY-----\n", mode=0o600)
        planted = self.box.users_path + ".tmp"
        service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        # the last user always stays: carol keeps the file from being empty
        self.assertEqual(service.api("POST", "/api/users/bulk", body=bulk(user("carol"))).status, 200)
        service.wait_for(lambda: "carol:" in self.box.read("users.yml"), what="the first sync")
        os.symlink(target, planted)
        service.api("DELETE", "/api/users/alice")
        service.wait_for(lambda: "alice:" not in self.box.read("users.yml"), what="a sync")
        self.assertEqual(self.box.read("private.key"), "-----BEGIN PRIVATE KEY-----\n")
        self.assertEqual(os.stat(target).st_mode & 0o7777, 0o600)
        self.assertEqual(os.readlink(planted), target)
        os.unlink(planted)
        os.mkfifo(planted)
        service.api("DELETE", "/api/users/bob")
        # the SYNC row is written right after the rename: wait for the row, not the file
        service.wait_for(lambda: len(self.box.query("SELECT 1 FROM sync_logs WHERE operation='SYNC'"))
                         == 3, what="a third sync")
        self.assertNotIn("bob:", self.box.read("users.yml"))
        self.assertIn("    carol:\n", self.box.read("users.yml"))
        self.assertTrue(os.path.exists(planted))
        self.assertEqual(self.temporary_files(), ["users.yml.tmp"])
        self.assertEqual(self.box.query("SELECT success FROM sync_logs WHERE operation='SYNC'"),
                         [(1,), (1,), (1,)])


if __name__ == "__main__":
    unittest.main()
