"""`quorvane -db PATH backup FILE`: a consistent copy of the database taken
while the service writes, mode 0600, never over an existing file or through a
link, and a copy the service starts on."""

import json
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import threading
import unittest

from harness import BIN, Sandbox

SUMMARY = re.compile(r"Backed up (\S+) to (\S+) \((\d+) bytes\): (\d+) users, (\d+) administrator "
                     r"tokens, (\d+) audit rows\n")


def bulk(*names):
    return json.dumps({"users": [{"username": n, "display_name": n.title(),
                                  "email": f"{n}@example.org"} for n in names]})


def counts(path):
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        one = lambda sql: conn.execute(sql).fetchone()[0]
        return {
            "integrity": one("PRAGMA integrity_check"),
            "users": one("SELECT COUNT(*) FROM users"),
            "tokens": one("SELECT COUNT(*) FROM api_admins WHERE token_hash != ''"),
            "audit": one("SELECT COUNT(*) FROM audit_log"),
            # every insert and delete of a user logs its row in the same transaction
            "logged": one("SELECT COUNT(*) FILTER (WHERE operation = 'CREATE') - "
                          "COUNT(*) FILTER (WHERE operation = 'DELETE') FROM sync_logs"),
            "state": one("SELECT COUNT(*) FROM users_file_state"),
        }
    finally:
        conn.close()


class BackupTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(watch=True)
        self.addCleanup(self.box.close)

    def backup(self, target):
        return self.box.run("-db", self.box.db_path, "backup", target, base=False)

    def test_a_copy_taken_while_the_service_writes_is_consistent(self):
        service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        self.assertEqual(service.api("POST", "/api/users/bulk", body=bulk("keeper")).status, 200)
        stop = threading.Event()
        written = []

        def churn():
            round_ = 0
            while not stop.is_set():
                names = [f"u{round_}x{i}" for i in range(20)]
                if service.api("POST", "/api/users/bulk", body=bulk(*names)).status == 200:
                    written.append(round_)
                for name in names[:10]:
                    service.api("DELETE", f"/api/users/{name}")
                round_ += 1

        writer = threading.Thread(target=churn)
        writer.start()
        try:
            service.wait_for(lambda: len(written) >= 2, what="writes under way")
            copies = []
            for n in range(4):
                target = self.box.path(f"copy{n}.db")
                result = self.backup(target)
                self.assertEqual(result.returncode, 0, result)
                self.assertEqual(result.stderr, "")
                copies.append((target, result.stdout))
        finally:
            stop.set()
            writer.join()
        self.assertGreaterEqual(len(written), 3, "the service kept writing")
        seen = set()
        for target, printed in copies:
            match = SUMMARY.fullmatch(printed)
            self.assertIsNotNone(match, printed)
            self.assertEqual(match.group(2), target)
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
            self.assertEqual(int(match.group(3)), os.path.getsize(target))
            found = counts(target)
            self.assertEqual(found["integrity"], "ok")
            # the counts printed are those of the copy itself
            self.assertEqual((found["users"], found["tokens"], found["audit"]),
                             tuple(int(g) for g in match.group(4, 5, 6)))
            self.assertEqual(found["users"], found["logged"], target)
            self.assertEqual(found["state"], 1)
            seen.add(found["users"])
        self.assertGreater(len(seen), 1, "every copy saw the same table: nothing was written meanwhile")
        self.assertEqual(service.api("GET", "/api/health").status, 200)

        # The service starts on a copy and serves what it holds.
        restored = Sandbox(watch=True)
        self.addCleanup(restored.close)
        shutil.copy(copies[-1][0], restored.db_path)
        again = restored.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        listed = json.loads(again.api("GET", "/api/users").body)
        self.assertEqual(len(listed), counts(copies[-1][0])["users"])

    def test_an_existing_file_or_a_link_is_never_replaced_or_followed(self):
        self.assertEqual(self.box.run("-bootstrap").returncode, 0)
        victim = self.box.write("victim", "keep me\n", mode=0o644)
        self.box.write("existing.db", "an older backup\n")
        os.symlink(victim, self.box.path("link.db"))
        os.symlink(self.box.path("nowhere"), self.box.path("dangling.db"))
        for name in ("existing.db", "link.db", "dangling.db"):
            result = self.backup(self.box.path(name))
            self.assertEqual((result.returncode, result.stdout), (1, ""), result)
            self.assertEqual(result.stderr, f"backup: {self.box.path(name)} already exists: "
                                            "a backup never replaces a file\n")
        self.assertEqual(self.box.read("existing.db"), "an older backup\n")
        self.assertEqual(self.box.read("victim"), "keep me\n")
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o644)
        self.assertFalse(os.path.exists(self.box.path("nowhere")))
        self.assertEqual(os.readlink(self.box.path("link.db")), victim)

    def test_the_copy_is_0600_whatever_the_umask(self):
        self.assertEqual(self.box.run("-bootstrap").returncode, 0)
        target = self.box.path("open.db")
        result = subprocess.run(["sh", "-c", 'umask 0; exec "$@"', "sh", BIN, "-db", self.box.db_path,
                                 "backup", target], capture_output=True, text=True,
                                env=self.box.env, cwd=self.box.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)

    def test_refusals(self):
        cases = [
            (["-db", self.box.path("typo.db"), "backup", self.box.path("x.db")], 1, "",
             f"backup: no database at {self.box.path('typo.db')}: give the service's database "
             "with -db\n"),
            (["-db", self.box.db_path, "backup"], 2, "", "usage: quorvane -db PATH backup FILE\n"),
            (["-db", self.box.db_path, "backup", "a", "b"], 2, "",
             "usage: quorvane -db PATH backup FILE\n"),
        ]
        for args, status, out, err in cases:
            result = self.box.run(*args, base=False)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (status, out, err))
        self.assertFalse(os.path.exists(self.box.path("typo.db")))
        self.assertFalse(os.path.exists(self.box.path("x.db")))
        self.assertEqual(self.box.run("-bootstrap").returncode, 0)
        result = self.backup(self.box.path("missing-dir", "x.db"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, f"backup: open {self.box.path('missing-dir', 'x.db')}: "
                                        "no such file or directory\n")


if __name__ == "__main__":
    unittest.main()
