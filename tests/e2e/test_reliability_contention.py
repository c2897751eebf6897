"""Database contention: Debian's sqlite3 program holds the database's write
lock. Held for less than the 5 s busy timeout, a bulk creation and a deletion
wait and succeed; held for longer, they answer the database's error, a sync
that must save a new users file state fails (the users file stays as it was)
and the rows that cannot be written are printed, nothing crashes, and once
the lock is gone the failed sync is retried by itself and succeeds, and so
do the next request and the next sync."""

import json
import os
import select
import subprocess
import threading
import time
import unittest

import reliability as r

SEED = {name: r.entry_for(name, "seed") for name in ("seedone", "seedtwo")}
LOCKED = "database is locked"


class Locker:
    """The sqlite3 command-line program, holding the write lock between
    lock() and release()."""

    def __init__(self, db_path):
        self.proc = subprocess.Popen(["sqlite3", db_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.send(".timeout 20000", "SELECT 'ready';")
        self.expect("ready")

    def send(self, *lines):
        self.proc.stdin.write("\n".join(lines) + "\n")
        self.proc.stdin.flush()

    def expect(self, word, timeout=30):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError(f"sqlite3 did not answer {word!r}")
        line = self.proc.stdout.readline().strip()
        if line != word:
            raise AssertionError(f"sqlite3 said {line!r}, not {word!r}")

    def lock(self):
        self.send("BEGIN IMMEDIATE;", "SELECT 'locked';")
        self.expect("locked")
        self.since = time.monotonic()

    def release(self):
        """Returns how long the lock was held."""
        self.send("COMMIT;", "SELECT 'released';")
        self.expect("released")
        return time.monotonic() - self.since

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


class Call(threading.Thread):
    """One request on a thread of its own."""

    def __init__(self, service, method, path, body=None):
        super().__init__(daemon=True)
        self.service, self.args = service, (method, path, body)
        self.response = None

    def run(self):
        began = time.monotonic()
        self.response = self.service.api(*self.args)
        self.seconds = time.monotonic() - began

    def result(self):
        self.join(60)
        return self.response


class ContentionTest(unittest.TestCase):
    def setUp(self):
        self.box = r.sandbox(users=r.render_users_file(SEED), watch=False)
        self.addCleanup(self.box.close)
        self.hold = self.box.path("hold-systemctl")
        self.service = self.box.start(env=dict(r.SERVICE_ENV, STANDIN_SYSTEMCTL_HOLD=self.hold))
        self.secrets = r.Secrets(self.box)
        self.locker = Locker(self.box.db_path)
        self.addCleanup(self.locker.close)

    def api(self, method, path, body=None):
        resp = self.service.api(method, path, body)
        self.secrets.answer(resp.status, resp.body)
        return resp

    def create(self, name):
        resp = self.api("POST", "/api/users/bulk", r.bulk_body([name], "seed"))
        self.assertEqual(resp.status, 200)
        return json.loads(resp.body)["users"][0]["status"]

    def sync_rows(self):
        return self.box.query("SELECT operation, success, error FROM sync_logs "
                              "WHERE operation IN ('SYNC', 'RESTART') ORDER BY id")

    def test_short_and_long_locks(self):
        # Shorter than the busy timeout: both wait and succeed.
        self.locker.lock()
        creating = Call(self.service, "POST", "/api/users/bulk", r.bulk_body(["waitone"], "seed"))
        deleting = Call(self.service, "DELETE", "/api/users/seedone")
        creating.start()
        deleting.start()
        time.sleep(1.5)
        self.assertTrue(creating.is_alive() and deleting.is_alive(), "they did not wait")
        health = self.api("GET", "/api/health")
        self.assertEqual(health.status, 200, "reads must not wait for the writer")
        short_hold = self.locker.release()
        created, deleted = creating.result(), deleting.result()
        for resp in (created, deleted):
            self.secrets.answer(resp.status, resp.body)
        self.assertEqual(created.status, 200)
        self.assertEqual(json.loads(created.body)["users"][0]["status"], "created (email failed)")
        self.assertEqual(deleted.status, 200, deleted)
        self.service.wait_for(lambda: ("RESTART", 1, "") in self.sync_rows(), what="a sync")

        # Longer than the busy timeout. A sync waits in systemctl while the
        # lock is taken and a second sync is pending behind it.
        with open(self.hold, "w"):
            pass
        calls = len(self.box.calls())
        self.assertEqual(self.create("holdone"), "created (email failed)")
        self.service.wait_for(lambda: len(self.box.calls()) > calls, what="systemctl")
        self.assertEqual(self.create("holdtwo"), "created (email failed)")
        rows_before = self.sync_rows()
        self.locker.lock()
        file_before = self.box.read("users.yml")
        os.unlink(self.hold)
        creating = Call(self.service, "POST", "/api/users/bulk", r.bulk_body(["lockedout"], "seed"))
        deleting = Call(self.service, "DELETE", "/api/users/waitone")
        # A route whose answer the base behaviour does not fix says the
        # database is busy: 503, and when to try again.
        updating = Call(self.service, "PATCH", "/api/users/waitone",
                        json.dumps({"display_name": "Locked Out"}))
        for call in (creating, deleting, updating):
            call.start()
        created, deleted, updated = creating.result(), deleting.result(), updating.result()
        for resp in (created, deleted, updated):
            self.secrets.answer(resp.status, resp.body)
        self.assertEqual((updated.status, updated.header("Retry-After")), (503, "5"), updated)
        self.assertEqual(json.loads(updated.body)["error"]["message"], f"Database error: {LOCKED}")
        self.assertEqual(created.status, 200)
        self.assertEqual(json.loads(created.body)["users"][0]["status"],
                         f"database insert failed: {LOCKED}")
        self.assertEqual(deleted.status, 500)
        self.assertEqual(deleted.body, json.dumps(
            {"error": {"code": "500", "message": f"Database error: {LOCKED}"}}).encode())
        # The waiting sync cannot log its reload. The pending one has a new
        # users file state to commit before its rename: it fails, leaves the
        # users file as it was and cannot log that either.
        failed_sync = f"YAML generation failed: failed to save the users file state: {LOCKED}"
        failed_log = f"Failed to log sync event: {LOCKED}"
        self.service.wait_for(lambda: failed_sync in self.service.stdout
                              and self.service.stdout.count(failed_log) >= 2,
                              timeout=40, what="the pending sync to fail")
        self.assertEqual(self.box.read("users.yml"), file_before)
        self.assertEqual(self.api("GET", "/api/health").status, 200)
        self.assertEqual(self.sync_rows(), rows_before, "a row written under the lock")
        long_hold = self.locker.release()
        failed_syncs = self.service.stdout.count(failed_sync)
        failed_logs = self.service.stdout.count(failed_log)
        # Retried without a further change, reload included.
        good = [("SYNC", 1, ""), ("RESTART", 1, "")]
        self.service.wait_for(lambda: self.sync_rows()[-2:] == good
                              and len(self.sync_rows()) > len(rows_before), timeout=40,
                              what="the failed sync's retry")
        on_file = r.users_file_users(self.box.users_path)
        self.assertEqual(sorted(on_file), ["holdone", "holdtwo", "seedtwo", "waitone"])
        rows_retried = len(self.sync_rows())

        # Everything works again: the next request, and the next sync.
        self.assertEqual(self.api("GET", "/api/users/waitone").status, 200)
        self.assertEqual(self.api("GET", "/api/users/lockedout").status, 404)
        self.assertEqual(self.api("DELETE", "/api/users/holdone").status, 200)
        self.service.wait_for(lambda: self.sync_rows()[-2:] == good
                              and len(self.sync_rows()) > rows_retried, what="a good sync")
        on_file = r.users_file_users(self.box.users_path)
        self.assertEqual(sorted(on_file), ["holdtwo", "seedtwo", "waitone"])
        stopped = self.service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        self.secrets.check(self, [self.service])
        r.summary(f"contention: write lock held {short_hold:.1f} s (a creation and a deletion "
                  f"waited and succeeded) and {long_hold:.1f} s (both answered '{LOCKED}', "
                  f"{failed_syncs} syncs failed on the users file state and were retried, "
                  f"{failed_logs} sync rows failed and were printed); the retry, the next "
                  f"request and the next sync succeeded")


if __name__ == "__main__":
    unittest.main()
