"""Crashes: the service is killed with SIGKILL at random moments while it
creates and deletes users and syncs the users file, with Authelia watching the
file and without (then the stand-in systemctl runs after each sync), and now
and then while it starts. After every kill the users file is a whole document
the writer could have produced, the database is intact and holds every
acknowledged change, and the next start imports the file and serves."""

import http.client
import json
import os
import random
import re
import signal
import sqlite3
import threading
import time
import unittest

import yaml

import reliability as r
from harness import authelia_config

GROUP = "crash"
SEED = {name: r.entry_for(name, GROUP) for name in ("seedalpha", "seedbeta")}


def letters(number, width=5):
    """A unique name of small letters: natural order is plain order for them."""
    out = ""
    for _ in range(width):
        number, digit = divmod(number, 26)
        out = chr(ord("a") + digit) + out
    return out


class Workload:
    """Two client threads: one creates new users in small batches, the other
    deletes users it knows; each notes what the service acknowledged. They
    stop when the service dies."""

    def __init__(self, port, token, alive, first_number, secrets):
        self.port, self.token, self.secrets = port, token, secrets
        self.next_number = first_number
        self.alive = set(alive)
        self.lock = threading.Lock()
        self.attempted_creates, self.acked_creates = set(), set()
        self.attempted_deletes, self.acked_deletes = set(), set()
        self.answers = 0
        self.problems = []
        self.stopped = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(work,), daemon=True)
                        for work in (self.create, self.delete)]

    def start(self):
        for thread in self.threads:
            thread.start()

    def join(self):
        """After the kill: a thread that is not waiting for an answer would
        not notice it."""
        self.stopped.set()
        for thread in self.threads:
            thread.join(60)
            if thread.is_alive():
                raise AssertionError("a client thread hangs")

    def run(self, work):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Authorization": f"Bearer {self.token}"}
        try:
            while not self.stopped.is_set() and work(conn, headers):
                pass
        except (OSError, http.client.HTTPException):
            pass  # killed
        finally:
            conn.close()

    def exchange(self, conn, method, path, headers, body=None):
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        with self.lock:
            self.answers += 1
            self.secrets.answer(resp.status, data)
        return resp.status, data

    def create(self, conn, headers):
        with self.lock:
            crowded = len(self.alive) > 40
        if crowded:
            time.sleep(0.02)
            return True
        with self.lock:
            count = random.randint(1, 4)
            names = [f"u{letters(self.next_number + i)}" for i in range(count)]
            self.next_number += count
            self.attempted_creates.update(names)
        status, data = self.exchange(conn, "POST", "/api/users/bulk", headers,
                                     r.bulk_body(names, GROUP))
        if status != 200:
            self.problems.append(f"bulk answered {status}: {data!r}")
            return False
        for user in json.loads(data)["users"]:
            if user["status"] != "created (email failed)":
                self.problems.append(f"bulk entry: {user}")
                continue
            with self.lock:
                self.acked_creates.add(user["username"])
                self.alive.add(user["username"])
        return True

    def delete(self, conn, headers):
        with self.lock:
            if len(self.alive) < 4:
                name = None
            else:
                name = random.choice(sorted(self.alive))
                self.alive.discard(name)
                self.attempted_deletes.add(name)
        if name is None:
            time.sleep(0.02)
            return True
        status, data = self.exchange(conn, "DELETE", f"/api/users/{name}", headers)
        if status != 200:
            self.problems.append(f"delete {name} answered {status}: {data!r}")
            return False
        with self.lock:
            self.acked_deletes.add(name)
        return True


class NoWork:
    """The workload of a round killed during start-up: it did nothing."""
    attempted_creates = acked_creates = attempted_deletes = acked_deletes = frozenset()


NO_WORK = NoWork()


class CrashTest(unittest.TestCase):
    def setUp(self):
        self.box = r.sandbox(users=r.render_users_file(SEED))
        self.addCleanup(self.box.close)
        self.secrets = r.Secrets(self.box)
        self.services = []

    def configure(self, watch):
        self.box.write("configuration.yml", authelia_config(
            secret=self.box.secret, users_path=self.box.users_path, watch=watch,
            smtp={"address": f"smtp://127.0.0.1:{r.closed_port()}", "username": "mailer",
                  "password": r.SMTP_PASSWORD, "sender": "admin@example.org"}))

    def check_users_file(self):
        """The users file is a whole document the writer produced from rows
        that are or were in the database; returns its users."""
        try:
            with open(self.box.users_path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            self.fail("the users file is gone")
        text = raw.decode("utf-8")
        users = yaml_users(text)
        self.assertEqual(text, r.render_users_file(users), "not a document the writer writes")
        ever = {row[0] for row in self.box.query(
            "SELECT DISTINCT username FROM sync_logs WHERE operation = 'CREATE'")}
        for name, entry in users.items():
            self.assertIn(name, ever, "a user that never was in the database")
            self.assertEqual(entry, r.entry_for(name, GROUP))
        return users

    def stored_users(self):
        """The database is intact; returns its users."""
        conn = sqlite3.connect(self.box.db_path, timeout=10)
        try:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
            return {row[0] for row in conn.execute("SELECT username FROM users")}
        finally:
            conn.close()

    def check_database(self, before, work):
        """Every change the service acknowledged is in the database; returns its users."""
        stored = self.stored_users()
        kept = (before | work.acked_creates) - work.attempted_deletes
        self.assertEqual(kept - stored, set(), "acknowledged users lost")
        self.assertEqual(stored & work.acked_deletes, set(), "deleted users came back")
        self.assertEqual(stored - before - work.attempted_creates, set(), "users from nowhere")
        return stored

    def start(self, watch):
        """Without watching, each sync runs the stand-in systemctl."""
        self.configure(watch)
        service = self.box.start(env=r.SERVICE_ENV, wait=False)
        self.services.append(service)
        return service

    def test_kill_at_random_moments(self):
        rounds = r.long_or_short(10, max(200, int(r.SOAK_SECONDS * 2)))
        rng = random.Random(7)
        in_db, on_file = set(), dict(SEED)
        next_number = 0
        answers = during_start = mid_write = created = deleted = undone = 0
        for round_number in range(rounds):
            work = NO_WORK
            # Each start imports the users file over the table, but once the
            # file is one the service wrote, entries it has since superseded
            # (users deleted before the kill let their sync run) stay out.
            ours = self.file_is_ours()
            imported = in_db if ours else in_db | set(on_file)
            service = self.start(watch=round_number % 2 == 0)
            if round_number % 5 == 4:
                # Killed while it bootstraps and imports, or just after: the
                # import is one transaction, done whole or not at all.
                time.sleep(rng.uniform(0.0, 0.4))
                service.proc.send_signal(signal.SIGKILL)
                service.proc.wait()
                during_start += 1
                stored = self.stored_users()
                self.assertIn(stored, (in_db, imported), "a partial import")
                in_db = stored
            else:
                service.wait_ready()
                superseded = len(set(on_file) - in_db) if ours else 0
                self.check_restart(service, imported, on_file, superseded)
                work = Workload(service.port, self.box.secret, imported, next_number, self.secrets)
                work.start()
                time.sleep(rng.uniform(0.05, 1.2))
                service.proc.send_signal(signal.SIGKILL)
                service.proc.wait()
                work.join()
                self.assertEqual(work.problems, [])
                next_number = work.next_number
                answers += work.answers
                created += len(work.acked_creates)
                deleted += len(work.acked_deletes)
                in_db = self.check_database(imported, work)
            self.assertEqual(service.proc.returncode, -signal.SIGKILL)
            # A temporary file left behind: the kill came between its creation and its rename.
            for name in os.listdir(self.box.dir):
                if name.startswith("users.yml.tmp."):
                    mid_write += 1
                    os.unlink(self.box.path(name))
            on_file = self.check_users_file()
            if work is not NO_WORK:
                # Deleted, but killed before the sync reached the file: the next
                # start must keep them out.
                undone += len(work.acked_deletes & set(on_file))

        ours = self.file_is_ours()
        service = self.start(True)
        service.wait_ready()
        if ours:
            self.check_restart(service, in_db, on_file, len(set(on_file) - in_db))
            # the users file catches up with the database right after the start
            service.wait_for(lambda: set(yaml_users(self.box.read("users.yml"))) == in_db,
                             what="the users file to catch up")
        else:
            self.check_restart(service, in_db | set(on_file), on_file)
        stopped = service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        checked = self.secrets.check(self, self.services)
        syncs = self.box.query("SELECT count(*) FROM sync_logs WHERE operation = 'SYNC'")[0][0]
        r.summary(f"crash: {rounds} SIGKILLs survived ({during_start} during start-up, "
                  f"{mid_write} between writing and renaming the temporary file), "
                  f"{answers} answers ({created} users created, {deleted} deleted, {undone} of the "
                  f"deletions killed before their sync and kept by the next start), {syncs} syncs; "
                  f"users file "
                  f"whole and database intact after each; {checked} secrets never shown")

    def test_stop_right_after_changes_keeps_them(self):
        """A graceful stop writes the last change to the users file first, so
        the next start's import does not bring a deleted user back."""
        for watch in (True, False):
            with self.subTest(watch=watch):
                service = self.start(watch)
                service.wait_ready()
                names = [f"stop{letters(n)}" for n in range(3)] if watch else \
                        [f"halt{letters(n)}" for n in range(3)]
                self.assertEqual(service.api("POST", "/api/users/bulk",
                                             r.bulk_body(names[:2], GROUP)).status, 200)
                service.wait_for(lambda: names[1] in self.box.read("users.yml"), what="a sync")
                self.assertEqual(service.api("DELETE", f"/api/users/{names[0]}").status, 200)
                self.assertEqual(service.api("POST", "/api/users/bulk",
                                             r.bulk_body(names[2:], GROUP)).status, 200)
                stopped = service.stop()
                self.assertEqual(stopped.returncode, 0, stopped)
                on_file = self.check_users_file()
                self.assertNotIn(names[0], on_file)
                self.assertIn(names[2], on_file)
                service = self.start(watch)
                service.wait_ready()
                self.assertEqual(service.api("GET", f"/api/users/{names[0]}").status, 404)
                self.assertEqual(service.api("GET", f"/api/users/{names[2]}").status, 200)
                stopped = service.stop()
                self.assertEqual(stopped.returncode, 0, stopped)
        self.secrets.check(self, self.services)
        r.summary("graceful stop: right after a deletion and a creation, with and without "
                  "watch: both reached the users file, the deleted user stayed deleted")

    def test_a_kill_between_the_state_commit_and_the_rename(self):
        """A sync commits the state of its new file before it renames the
        file into place; a kill between the two leaves the file it was to
        replace in place, with the new state and the mark of the pending
        rename saved. Played here by putting that file and that mark back
        after one sync that deleted a user and created another. The start
        takes the file for the service's own: the user created just before
        stays enabled and reaches the next file, the user deleted just before
        stays deleted, nothing else changes, nothing is said user by user.
        So it does when the rename was done and the kill came before its mark
        was cleared. The same older bytes found once the rename was known to be
        done are someone else's doing (a file put back by hand) and follow the
        restore's rules: the user the service had written and the file lacks
        comes back disabled."""
        service = self.start(watch=True)
        service.wait_ready()
        self.assertEqual(service.api("POST", "/api/users/bulk", r.bulk_body(["leaver"], GROUP)).status,
                         200)
        service.wait_for(lambda: "leaver" in self.box.read("users.yml"), what="leaver's sync")
        older = self.box.read("users.yml")
        [older_fingerprint] = self.box.query("SELECT file_size, file_hash FROM users_file_state")
        self.assertEqual(older_fingerprint[0], len(older.encode("utf-8")))
        # One sync: the next one after a deletion outside the API and a creation.
        self.box.query("DELETE FROM users WHERE username = 'leaver'")
        self.assertEqual(service.api("POST", "/api/users/bulk", r.bulk_body(["newhire"], GROUP)).status,
                         200)
        service.wait_for(lambda: yaml_users(self.box.read("users.yml")).keys() ==
                         {"seedalpha", "seedbeta", "newhire"}, what="newhire's sync")
        stopped = service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        newer = self.box.read("users.yml")
        self.assertEqual(self.box.query(
            "SELECT file_size, replaces_size IS NULL FROM users_file_state"),
            [(len(newer.encode("utf-8")), 1)], "the rename's mark is cleared once it is done")
        saved = self.box.path("saved.db")
        with sqlite3.connect(self.box.db_path) as source, sqlite3.connect(saved) as copy:
            source.backup(copy)

        everyone = {"seedalpha": False, "seedbeta": False, "newhire": False}
        said_nothing = []
        restore_said = ['⚠ Kept "newhire" disabled: users.yml no longer holds them, though the '
                        'database last wrote them there (deleted since, or the database is a '
                        'restored copy): delete or enable them']
        cases = [
            # (what, file in place, rename marked pending, users after, said, kept out)
            ("the rename not done", older, True, everyone, said_nothing, 1),
            ("the rename done, its mark not cleared", newer, True, everyone, said_nothing, 0),
            ("the older bytes back after the rename", older, False, dict(everyone, newhire=True),
             restore_said, 1),
        ]
        for what, in_place, pending, users_after, said, kept_out in cases:
            with self.subTest(what):
                with sqlite3.connect(saved) as source, sqlite3.connect(self.box.db_path) as target:
                    source.backup(target)
                self.box.write("users.yml", in_place)
                if pending:
                    self.box.query("UPDATE users_file_state SET replaces_size = ?, replaces_hash = ?",
                                   older_fingerprint)
                service = self.start(watch=True)
                service.wait_ready()
                lines = service.stdout.splitlines()
                self.assertEqual([line for line in lines if line.startswith(
                    ("✓ Took in", "⚠ Kept \"", "⚠ Disabled", "✓ Enabled"))], said, service.stdout)
                on_file = yaml_users(in_place)
                self.assertIn(f"✓ Imported {len(on_file) - kept_out} existing users from users.yml",
                              lines)
                self.assertEqual(kept_out > 0, f"⚠ Kept {kept_out} users of users.yml out of the "
                                 "import: changed through the API since its last sync" in lines)
                listed = {u["username"]: u.get("disabled", False)
                          for u in json.loads(service.api("GET", "/api/users").body)}
                self.assertEqual(listed, users_after)
                # The next file holds the table's users as the table has them.
                service.wait_for(lambda: {name: entry.get("disabled", False) for name, entry in
                                          yaml_users(self.box.read("users.yml")).items()} ==
                                 users_after, what="the next users file")
                for name, entry in yaml_users(self.box.read("users.yml")).items():
                    expected = dict(r.entry_for(name, GROUP))
                    if users_after[name]:
                        expected["disabled"] = True
                    self.assertEqual(entry, expected, name)
                trail = [(row["action"], row["username"]) for row in
                         json.loads(service.api("GET", "/api/audit").body)
                         if row["actor"] == "(start)"]
                self.assertEqual(trail, [("disable", "newhire")] if users_after["newhire"] else [])
                self.assertNotRegex(service.stderr, re.compile("ERROR|Sanitizer"))
                stopped = service.stop()
                self.assertEqual(stopped.returncode, 0, stopped)
        self.secrets.check(self, self.services)
        r.summary("a kill between the state's commit and the rename: the file it was to replace "
                  "taken for the service's own, the user created before it kept enabled")

    def file_is_ours(self):
        """Whether the database knows the users file's entries as the
        service's own: it holds a users state, which the start's import saves
        for the file it imported and each sync for the file it writes (a
        successful sync is not needed: users deleted after the first import,
        before any sync, are kept out too)."""
        if not os.path.exists(self.box.db_path):
            return False
        rows = self.box.query("SELECT count(*) FROM sqlite_master WHERE name = 'users_file_state'")
        return rows[0][0] > 0 and self.box.query("SELECT count(*) FROM users_file_state")[0][0] > 0

    def check_restart(self, service, stored, on_file, superseded=0):
        """The start imported the users file but for the entries the service
        had superseded, and serves every stored user."""
        resp = service.request("GET", "/api/health")
        self.assertEqual(resp.status, 200)
        if len(on_file) > superseded:
            self.assertIn(f"✓ Imported {len(on_file) - superseded} existing users from users.yml",
                          service.stdout)
        if superseded:
            self.assertIn(f"⚠ Kept {superseded} users of users.yml out of the import", service.stdout)
        listed = service.api("GET", "/api/users")
        self.assertEqual(listed.status, 200)
        self.assertEqual({user["username"] for user in json.loads(listed.body)}, stored)
        self.assertNotRegex(service.stderr, re.compile("ERROR|Sanitizer"))


def yaml_users(text):
    document = yaml.safe_load(text)
    if list(document) != ["users"]:
        raise AssertionError(f"unexpected top level: {list(document)}")
    return document["users"] or {}


if __name__ == "__main__":
    unittest.main()
