"""The bootstrap run at every start: seeding the administrator and importing the users file."""

import os
import shutil
import unittest

from harness import FIXTURES, Sandbox

SEED_LINES = ("✓ Bootstrap admin created using session.secret from Authelia config\n"
              "  Use the session.secret value as your initial Bearer token\n"
              "  Example: ")

ALICE_BOB = """users:
  alice:
    displayname: Alice
    password: digest-a
    email: alice@example.org
    groups: [admins, dev]
  bob:
    displayname: Bob
    password: digest-b
    disabled: true
"""


class BootstrapTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def bootstrap(self, ok=True):
        result = self.box.run("-bootstrap")
        if ok:
            self.assertEqual(result.returncode, 0, result)
        return result

    def test_seeding_happens_once(self):
        first = self.bootstrap()
        self.assertIn(SEED_LINES, first.stdout)
        self.assertEqual(first.stdout.count("\n"), 13)  # the ten migration lines and the three lines
        rows = self.box.query("SELECT id, name, token_hash FROM api_admins")
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0][:2], (2, "bootstrap_admin"))
        self.assertTrue(rows[0][2].startswith("$2a$10$"))
        self.assertEqual(len(rows[0][2]), 60)
        second = self.bootstrap()
        self.assertEqual(second.stdout, "")
        self.assertEqual(self.box.query("SELECT id, token_hash FROM api_admins"), [(2, rows[0][2])])
        # the seeded secret is the token; a changed secret is not
        service = self.box.start()
        self.assertEqual(service.api("GET", "/api/users").status, 200)

    def test_changed_secret_keeps_the_seeded_token(self):
        self.bootstrap()
        old = self.box.secret
        self.box.write("configuration.yml", self.box.read("configuration.yml").replace(old, "new-secret"))
        service = self.box.start()
        self.assertEqual(service.request("GET", "/api/users", token=old).status, 200)
        resp = service.request("GET", "/api/users", token="new-secret")
        self.assertEqual(resp.status, 401)
        self.assertIn(b"Invalid or expired token", resp.body)

    def test_secret_over_72_bytes_stops_every_start(self):
        long_secret = "s" * 73
        self.box.write("configuration.yml", self.box.read("configuration.yml").replace(self.box.secret, long_secret))
        result = self.bootstrap(ok=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Bootstrap failed: admin seeding failed: failed to hash session secret: bcrypt hash "
                      "failed: bcrypt: password length exceeds 72 bytes\n", result.stderr)
        self.assertNotIn(long_secret, result.stdout + result.stderr)

    def test_import_of_two_users_twice(self):
        self.box.write("users.yml", ALICE_BOB)
        first = self.bootstrap()
        self.assertIn("✓ Imported 2 existing users from users.yml\n", first.stdout)
        rows = self.box.query("SELECT username, displayname, email, password_hash, groups, disabled "
                              "FROM users ORDER BY username")
        self.assertEqual(rows, [("alice", "Alice", "alice@example.org", "digest-a", '["admins","dev"]', 0),
                                ("bob", "Bob", "", "digest-b", "[]", 1)])
        self.assertEqual(sorted(self.box.query("SELECT operation, username FROM sync_logs")),
                         [("CREATE", "alice"), ("CREATE", "bob")])
        self.box.query("UPDATE users SET created_at = '2000-01-01 00:00:00'")
        self.box.query("INSERT INTO users (username, displayname, email, password_hash) "
                       "VALUES ('carol', 'C', 'c@x', 'h')")
        second = self.bootstrap()
        # Both are counted as imported, though the table held them as the
        # file does: their rows are not written again.
        self.assertIn("✓ Imported 2 existing users from users.yml\n", second.stdout)
        created = dict(self.box.query("SELECT username, created_at FROM users"))
        self.assertEqual(created["alice"], "2000-01-01 00:00:00")
        self.assertEqual(created["bob"], "2000-01-01 00:00:00")
        self.assertIn("carol", created)  # never deleted by the import
        creates = self.box.query("SELECT count(*) FROM sync_logs WHERE operation = 'CREATE'")[0][0]
        self.assertEqual(creates, 3)
        self.assertEqual(self.box.query("SELECT count(*) FROM sync_logs WHERE operation = 'DELETE'"), [(0,)])
        # A user changed in the file is written whole; the other is not touched.
        self.box.write("users.yml", ALICE_BOB.replace("displayname: Bob", "displayname: Robert"))
        third = self.bootstrap()
        self.assertIn("✓ Imported 2 existing users from users.yml\n", third.stdout)
        rows = self.box.query("SELECT username, displayname, created_at FROM users ORDER BY username")
        self.assertEqual(rows[0], ("alice", "Alice", "2000-01-01 00:00:00"))
        self.assertEqual(rows[1][:2], ("bob", "Robert"))
        self.assertNotEqual(rows[1][2], "2000-01-01 00:00:00")
        self.assertEqual(self.box.query("SELECT operation, username FROM sync_logs ORDER BY id")[-1],
                         ("CREATE", "bob"))

    def test_real_users_file(self):
        shutil.copy(os.path.join(FIXTURES, "authelia", "users.docker.yml"), self.box.path("users.docker.yml"))
        self.box.write("configuration.yml",
                       self.box.read("configuration.yml").replace(self.box.users_path,
                                                                  self.box.path("users.docker.yml")))
        result = self.bootstrap()
        self.assertIn("✓ Imported 4 existing users from users.docker.yml\n", result.stdout)
        rows = self.box.query("SELECT username, groups, disabled FROM users ORDER BY username")
        self.assertEqual(rows, [("bob", '["dev"]', 0), ("harry", "[]", 0), ("james", "[]", 0),
                                ("john", '["admins","dev"]', 0)])

    def test_nothing_to_import(self):
        for content in (None, "", "users: {}\n", "users:\n", "# only a comment\n"):
            if content is None:
                if os.path.exists(self.box.users_path):
                    os.remove(self.box.users_path)
            else:
                self.box.write("users.yml", content)
            result = self.bootstrap()
            self.assertNotIn("Imported", result.stdout, repr(content))
        self.assertEqual(self.box.query("SELECT count(*) FROM users"), [(0,)])

    def test_bad_users_files_stop_the_start_and_change_nothing(self):
        self.box.write("users.yml", ALICE_BOB)
        self.bootstrap()
        before = self.box.query("SELECT * FROM users ORDER BY username")
        cases = [
            ("users: [\n", "Bootstrap failed: user import failed: failed to parse user database YAML: "),
            ("users:\n  x:\n    groups: admins\n",
             "Bootstrap failed: user import failed: failed to parse user database YAML: "),
            ("users:\n  x:\n    disabled: maybe\n",
             "Bootstrap failed: user import failed: failed to parse user database YAML: "),
        ]
        for content, message in cases:
            self.box.write("users.yml", content)
            result = self.bootstrap(ok=False)
            self.assertEqual(result.returncode, 1, content)
            self.assertIn(message, result.stderr)
            self.assertEqual(self.box.query("SELECT * FROM users ORDER BY username"), before)
        os.remove(self.box.users_path)
        os.makedirs(self.box.users_path)
        result = self.bootstrap(ok=False)
        self.assertIn(f"Bootstrap failed: user import failed: failed to read user database: read "
                      f"{self.box.users_path}: is a directory\n", result.stderr)

    def test_a_value_in_an_error_cannot_forge_a_log_line(self):
        forged = "2026/01/01 00:00:00 main.cpp:1: Bootstrap completed successfully"
        self.box.write("users.yml", 'users:\n  x:\n    groups: "a\\n' + forged + '"\n')
        result = self.bootstrap(ok=False)
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.splitlines()
        self.assertFalse([line for line in lines if line.startswith(forged[:31])], lines)
        self.assertTrue(lines[-1].split(": ", 1)[1].startswith(
            "Bootstrap failed: user import failed: failed to parse user database YAML: "), lines)

    def test_a_link_or_fifo_at_the_users_file_stops_the_start_unread(self):
        # Authelia's account may write the users file's directory: a link
        # there must not make the import read (and echo) another file, and a
        # FIFO must not hang the start.
        key = self.box.write("private.key", "users:\n  -----BEGIN PRIVATE KEY-----\n", mode=0o600)
        cases = [("link", lambda: os.symlink(key, self.box.users_path),
                  "too many levels of symbolic links"),
                 ("dangling link", lambda: os.symlink(key + ".gone", self.box.users_path),
                  "too many levels of symbolic links"),
                 ("fifo", lambda: os.mkfifo(self.box.users_path), "not a regular file")]
        for name, plant, reason in cases:
            with self.subTest(name):
                if os.path.lexists(self.box.users_path):
                    os.remove(self.box.users_path)
                plant()
                result = self.bootstrap(ok=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn("Bootstrap failed: user import failed: failed to read user database: "
                              f"open {self.box.users_path}: {reason}\n", result.stderr)
                self.assertNotIn("PRIVATE KEY", result.stdout + result.stderr)
                self.assertEqual(self.box.query("SELECT count(*) FROM users"), [(0,)])
        self.assertEqual(self.box.read("private.key"), "users:\n  -----BEGIN PRIVATE KEY-----\n")

    def test_start_runs_bootstrap_then_serves(self):
        self.box.write("users.yml", ALICE_BOB)
        service = self.box.start()
        self.assertIn("✓ Imported 2 existing users from users.yml\n", service.stdout)
        self.assertRegex(service.stderr, r"Checking/bootstraping...\n.*Starting API server on 127\.0\.0\.1:\d+\n")
        self.assertEqual(len(service.api("GET", "/api/users").body) > 2, True)
        # right after the start the users file is unchanged and no sync has run
        self.assertEqual(self.box.read("users.yml"), ALICE_BOB)
        self.assertEqual(self.box.query("SELECT count(*) FROM sync_logs WHERE operation = 'SYNC'"), [(0,)])


if __name__ == "__main__":
    unittest.main()
