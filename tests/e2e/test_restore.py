"""A restore means "as at the backup" and never opens a door: back up with
`quorvane backup`, change users through the API, stop, put the copy in place
and start. The start takes in the users created since (only the users file
holds them), brings the users deleted since back disabled, keeps the users
disabled since disabled, and says so user by user in the log and the audit
trail; a further start has nothing more to say."""

import json
import os
import shutil
import unittest

import yaml

import authelia_checker
from harness import Sandbox
from test_users_api import FIXED_DIGEST

USERS = """users:
    alice:
        displayname: Alice
        password: $argon2id$v=19$m=65536,t=3,p=4$YWxpY2VzYWx0$YWxpY2VoYXNo
        email: alice@example.org
        groups: []
    bob:
        displayname: Bob
        password: $argon2id$v=19$m=65536,t=3,p=4$Ym9ic2FsdA$Ym9iaGFzaA
        email: bob@example.org
        groups: []
    carol:
        displayname: Carol
        password: $argon2id$v=19$m=65536,t=3,p=4$Y2Fyb2xzYWx0$Y2Fyb2xoYXNo
        email: carol@example.org
        groups: []
    dave:
        displayname: Dave
        password: $argon2id$v=19$m=65536,t=3,p=4$ZGF2ZXNhbHQ$ZGF2ZWhhc2g
        email: dave@example.org
        groups: []
        disabled: true
"""
STAND_IN = {"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST}
START = "(start)"


class RestoreTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(users=USERS, watch=True)
        self.addCleanup(self.box.close)

    def users(self, service):
        """Every user and whether they are disabled (shown only when they are)."""
        return {u["username"]: u.get("disabled", False)
                for u in json.loads(service.api("GET", "/api/users").body)}

    def on_file(self):
        with open(self.box.users_path) as f:
            return {name: bool(entry.get("disabled", False))
                    for name, entry in (yaml.safe_load(f)["users"] or {}).items()}

    def test_a_restore_is_as_at_the_backup_and_gives_no_access_back(self):
        service = self.box.start(env=STAND_IN)
        copy = self.box.path("copy.db")
        backed_up = self.box.run("-db", self.box.db_path, "backup", copy, base=False)
        self.assertEqual(backed_up.returncode, 0, backed_up)
        self.assertIn(": 4 users, ", backed_up.stdout)

        # After the copy: newhire created, bob deleted, carol disabled, dave enabled.
        created = service.api("POST", "/api/users/bulk", body=json.dumps(
            {"users": [{"username": "newhire", "display_name": "New Hire",
                        "email": "newhire@example.org"}]}))
        self.assertEqual(json.loads(created.body)["users"][0]["status"], "created")
        self.assertEqual(service.api("DELETE", "/api/users/bob").status, 200)
        self.assertEqual(service.api("PATCH", "/api/users/carol", body='{"disabled": true}').status, 200)
        self.assertEqual(service.api("PATCH", "/api/users/dave", body='{"disabled": false}').status, 200)
        after_changes = {"alice": False, "carol": True, "dave": False, "newhire": False}
        service.wait_for(lambda: self.on_file() == after_changes, what="the changes in the users file")
        stopped = service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)

        # The restore docs/operations.md describes: the copy in place of the database, its side files gone.
        shutil.copy(copy, self.box.db_path)
        for side in ("-wal", "-shm"):
            if os.path.exists(self.box.db_path + side):
                os.unlink(self.box.db_path + side)
        self.assertEqual(self.box.query("SELECT username, disabled FROM users ORDER BY username"),
                         [("alice", 0), ("bob", 0), ("carol", 0), ("dave", 1)])

        restarted = self.box.start(env=STAND_IN)
        said = [line for line in restarted.stdout.splitlines()
                if line.startswith(("✓ Took in", "⚠ Kept", "⚠ Disabled", "✓ Enabled"))]
        self.assertEqual(said, [
            '⚠ Disabled "carol" as users.yml has them',
            '✓ Enabled "dave" as users.yml has them',
            '✓ Took in "newhire": only users.yml holds them (added since the database last wrote it)',
            '⚠ Kept "bob" disabled: users.yml no longer holds them, though the database last wrote '
            'them there (deleted since, or the database is a restored copy): delete or enable them',
        ], restarted.stdout)
        self.assertEqual(self.users(restarted), {"alice": False, "bob": True, "carol": True,
                                                 "dave": False, "newhire": False})
        trail = [(r["actor"], r["action"], r["username"], r["success"], r["detail"])
                 for r in json.loads(restarted.api("GET", "/api/audit").body) if r["actor"] == START]
        self.assertEqual(sorted(trail), sorted([
            (START, "disable", "carol", True, "at the start: disabled in users.yml"),
            (START, "enable", "dave", True, "at the start: enabled in users.yml"),
            (START, "create", "newhire", True, "taken in at the start: only users.yml holds them"),
            (START, "disable", "bob", True, "at the start: users.yml no longer holds them"),
        ]))
        # bob is written back, disabled, and Authelia would load the file
        every = dict(after_changes, bob=True)
        restarted.wait_for(lambda: self.on_file() == every, what="bob back in the users file")
        status, output = authelia_checker.check(self.box.config_path, self.box.users_path)
        self.assertEqual((status, output), (0, ""))
        self.assertEqual(restarted.stop().returncode, 0)

        # The next start finds the file it wrote: nothing to say, nothing changed.
        again = self.box.start(env=STAND_IN)
        for word in ("Took in", "Kept", "Disabled", "Enabled"):
            self.assertNotIn(word, again.stdout)
        self.assertEqual(self.users(again), {"alice": False, "bob": True, "carol": True,
                                             "dave": False, "newhire": False})

    def test_a_first_import_lists_no_one(self):
        service = self.box.start(env=STAND_IN)
        self.assertIn("✓ Imported 4 existing users from users.yml", service.stdout)
        self.assertNotIn("Took in", service.stdout)
        self.assertEqual([r for r in json.loads(service.api("GET", "/api/audit").body)
                          if r["actor"] == START], [])


if __name__ == "__main__":
    unittest.main()
