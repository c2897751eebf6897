"""Living beside a real Authelia: portal password resets survive syncs, the
users file keeps its owner, and with watch on syncs never crowd Authelia's
reload quiet period."""

import json
import os
import shutil
import signal
import threading
import time
import unittest

import yaml

from harness import Sandbox

# The entry and fingerprint hashes of the users state, as every build computes
# them: FNV-1a over little-endian 8-byte words in lanes (word i to lane
# i % lanes, the last block padded with zero bytes), the lanes folded.
FNV_BASIS, FNV_PRIME, MASK = 0xcbf29ce484222325, 0x100000001b3, 2**64 - 1


def lane_hash(data, lanes):
    block = 8 * lanes
    padded = data + b"\0" * (-len(data) % block)
    state = [FNV_BASIS] * lanes
    for at in range(0, len(padded), block):
        for lane in range(lanes):
            word = int.from_bytes(padded[at + 8 * lane:at + 8 * lane + 8], "little")
            state[lane] = ((state[lane] ^ word) * FNV_PRIME) & MASK
    if lanes == 1:
        return len(data), state[0]
    folded = FNV_BASIS
    for lane in state:
        folded = ((folded ^ lane) * FNV_PRIME) & MASK
    return len(data), folded


def entry_hash(username, digest):
    name = username.encode()
    size, value = lane_hash(len(name).to_bytes(8, "little") + name + digest.encode(), 1)
    return ((value ^ size) * FNV_PRIME) & MASK


FIXED = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"
CHOSEN = "$argon2id$v=19$m=65536,t=3,p=4$bmV3c2FsdA$Y2hvc2VuLWluLXRoZS1wb3J0YWw"


def bulk(name):
    return json.dumps({"users": [{"username": name, "display_name": name.title(),
                                  "email": f"{name}@example.org"}]})


class PortalPasswordTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(watch=True)
        self.addCleanup(self.box.close)
        self.service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed",
                                           "STANDIN_AUTHELIA_DIGEST": FIXED})

    def syncs(self):
        return self.box.query("SELECT success, error FROM sync_logs WHERE operation = 'SYNC' ORDER BY id")

    def create_and_wait(self, name):
        before = len(self.syncs())
        self.assertEqual(self.service.api("POST", "/api/users/bulk", body=bulk(name)).status, 200)
        self.service.wait_for(lambda: len(self.syncs()) > before, what=f"sync after {name}")

    def test_a_password_set_in_the_portal_survives_the_next_sync(self):
        self.create_and_wait("alice")
        # Authelia rewrites the whole file in place with the new digest.
        text = self.box.read("users.yml")
        self.assertIn(f"password: {FIXED}\n", text)
        with open(self.box.users_path, "w") as f:
            f.write(text.replace(FIXED, CHOSEN))
        self.create_and_wait("bob")
        self.assertEqual(self.syncs()[-1], (1, ""))
        self.assertIn(f"    alice:\n        displayname: Alice\n        password: {CHOSEN}\n",
                      self.box.read("users.yml"))
        self.assertIn(f"    bob:\n        displayname: Bob\n        password: {FIXED}\n",
                      self.box.read("users.yml"))
        self.assertEqual(self.box.query("SELECT password_hash FROM users WHERE username = 'alice'"),
                         [(CHOSEN,)])
        self.assertIn(("UPDATE", "alice"),
                      self.box.query("SELECT operation, username FROM sync_logs"))

    def test_an_unreadable_users_file_is_left_as_it_is(self):
        self.create_and_wait("alice")
        broken = "users:\n    alice:\n        displayname: [half a rewrite\n"
        with open(self.box.users_path, "w") as f:
            f.write(broken)
        self.create_and_wait("bob")
        with open(self.box.users_path) as f:
            self.assertEqual(f.read(), broken)
        success, error = self.syncs()[-1]
        self.assertEqual(success, 0)
        self.assertTrue(error.startswith("failed to read current users file: "), error)
        self.assertIn(f"YAML generation failed: {error}\n", self.service.stdout)
        # the next sync request tries again and succeeds once the file reads
        with open(self.box.users_path, "w") as f:
            f.write("users: {}\n")
        self.create_and_wait("carol")
        self.assertEqual(self.syncs()[-1], (1, ""))
        self.assertIn("    carol:\n", self.box.read("users.yml"))


class KilledBeforeTheSyncTest(unittest.TestCase):
    """Killed between a change and its sync, the next start neither brings a
    deleted user back nor gives a re-created one its old password."""

    def test_the_next_start_keeps_the_changes(self):
        box = Sandbox(watch=True)
        self.addCleanup(box.close)
        service = box.start()  # argon2 stand-in: every creation gets its own digest
        service.api("POST", "/api/users/bulk", body=bulk("alice"))
        service.api("POST", "/api/users/bulk", body=bulk("bob"))
        service.api("POST", "/api/users/bulk", body=bulk("carol"))  # the last user always stays
        service.wait_for(lambda: "    carol:\n" in box.read("users.yml", ""), what="first sync")
        old_bob = box.query("SELECT password_hash FROM users WHERE username = 'bob'")[0][0]
        # within the watch quiet period the sync of these changes has not run yet
        service.api("DELETE", "/api/users/alice")
        service.api("DELETE", "/api/users/bob")
        service.api("POST", "/api/users/bulk", body=bulk("bob"))
        service.proc.send_signal(signal.SIGKILL)
        service.proc.wait()
        self.assertIn("    alice:\n", box.read("users.yml"))
        self.assertIn(old_bob, box.read("users.yml"))
        new_bob = box.query("SELECT password_hash FROM users WHERE username = 'bob'")[0][0]
        self.assertNotEqual(new_bob, old_bob)

        service = box.start()
        self.assertIn("⚠ Kept 2 users of users.yml out of the import", service.stdout)
        self.assertEqual(service.api("GET", "/api/users/alice").status, 404)
        self.assertEqual(box.query("SELECT password_hash FROM users WHERE username = 'bob'"),
                         [(new_bob,)])
        # the file catches up right after the start, without waiting for a change
        service.wait_for(lambda: "    alice:\n" not in box.read("users.yml"), what="catch-up sync")
        self.assertIn(new_bob, box.read("users.yml"))

    def older_build(self, box, version=2):
        """Turns the database and its surroundings into what a build before the
        users state moved into the database left: no state tables (nor the
        later migration of one of them), and the state of the users file in
        place in a file beside the database."""
        with box.db() as conn:
            conn.executescript("DROP TABLE users_file_state; DROP TABLE users_file_entries; "
                               "DELETE FROM schema_migrations WHERE version IN (4, 9);")
        text = box.read("users.yml")
        entries = [entry_hash(name, fields["password"])
                   for name, fields in yaml.safe_load(text)["users"].items()]
        size, digest = lane_hash(text.encode(), 4)
        box.write("quorvane.db-users-state",
                  f"quorvane users-state {version}\npath {box.users_path}\n{size} {digest:x}\n"
                  + "".join(f"{entry:x}\n" for entry in sorted(entries)))

    def test_an_older_builds_state_file_is_moved_into_the_database(self):
        box = Sandbox(watch=True)
        self.addCleanup(box.close)
        service = box.start()
        for name in ("alice", "bob", "carol"):
            service.api("POST", "/api/users/bulk", body=bulk(name))
        service.wait_for(lambda: "    carol:\n" in box.read("users.yml", ""), what="first sync")
        service.stop()
        self.older_build(box)
        # that build was killed between a deletion and its sync
        with box.db() as conn:
            conn.execute("DELETE FROM users WHERE username = 'alice'")

        service = box.start()
        self.assertIn("✓ Applied migration: users_file_state (v4)\n"
                      "✓ Applied migration: users_file_replaced (v9)\n"
                      "✓ Moved the users file state from quorvane.db-users-state into the database\n",
                      service.stdout)
        self.assertIn("⚠ Kept 1 users of users.yml out of the import", service.stdout)
        self.assertFalse(os.path.exists(box.db_path + "-users-state"))
        self.assertEqual(service.api("GET", "/api/users/alice").status, 404)
        service.wait_for(lambda: "    alice:\n" not in box.read("users.yml"), what="catch-up sync")
        service.stop()
        # read once: the next start finds no file and imports nothing left out
        service = box.start()
        self.assertNotIn("users-state", service.stdout)
        self.assertNotIn("Kept", service.stdout)
        self.assertEqual(service.api("GET", "/api/users/alice").status, 404)

    def test_a_state_file_of_another_version_regenerates_instead_of_importing(self):
        box = Sandbox(watch=True)
        self.addCleanup(box.close)
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED})
        service.api("POST", "/api/users/bulk", body=bulk("alice"))
        service.api("POST", "/api/users/bulk", body=bulk("carol"))
        service.wait_for(lambda: "    carol:\n" in box.read("users.yml", ""), what="first sync")
        service.api("DELETE", "/api/users/alice")
        service.proc.send_signal(signal.SIGKILL)
        service.proc.wait()
        self.assertIn("    alice:\n", box.read("users.yml"))
        # a portal reset for carol, and the state as an older build of another version wrote it
        reset = box.read("users.yml").replace(FIXED, CHOSEN)
        with open(box.users_path, "w") as f:
            f.write(reset)
        self.older_build(box, version=1)

        service = box.start()
        self.assertIn("⚠ quorvane.db-users-state is not a users file state of this version, "
                      "or damaged\n", service.stdout)
        self.assertIn("⚠ Did not import users.yml: the saved users file state cannot be trusted",
                      service.stdout)
        self.assertFalse(os.path.exists(box.db_path + "-users-state"))
        self.assertEqual(service.api("GET", "/api/users/alice").status, 404)
        service.wait_for(lambda: box.query("SELECT trusted FROM users_file_state") == [(1,)],
                         what="regeneration")
        self.assertNotIn("    alice:\n", box.read("users.yml"))
        # the reset digest is still taken over by the regeneration
        self.assertEqual(box.query("SELECT password_hash FROM users WHERE username = 'carol'"),
                         [(CHOSEN,)])
        self.assertIn(CHOSEN, box.read("users.yml"))

    def test_a_portal_reset_still_wins_over_the_stale_entry(self):
        box = Sandbox(watch=True)
        self.addCleanup(box.close)
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED})
        service.api("POST", "/api/users/bulk", body=bulk("carol"))
        service.wait_for(lambda: "    carol:\n" in box.read("users.yml", ""), what="sync")
        service.proc.send_signal(signal.SIGKILL)
        service.proc.wait()
        reset = box.read("users.yml").replace(FIXED, CHOSEN)
        with open(box.users_path, "w") as f:
            f.write(reset)
        service = box.start()
        self.assertEqual(box.query("SELECT password_hash FROM users WHERE username = 'carol'"),
                         [(CHOSEN,)])


class WatchQuietPeriodTest(unittest.TestCase):
    def test_syncs_are_a_second_apart_and_the_last_change_is_written(self):
        box = Sandbox(watch=True)
        self.addCleanup(box.close)
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        writes = []  # modification times of each users file written, in nanoseconds
        done = threading.Event()

        def watch():
            while not done.is_set():
                try:
                    stamp = os.stat(box.users_path).st_mtime_ns
                except FileNotFoundError:
                    stamp = None
                if stamp is not None and (not writes or writes[-1] != stamp):
                    writes.append(stamp)
                time.sleep(0.002)

        watcher = threading.Thread(target=watch)
        watcher.start()
        names = [f"burst{i}" for i in range(12)]
        for name in names:
            service.api("POST", "/api/users/bulk", body=bulk(name))
            time.sleep(0.1)
        service.wait_for(lambda: f"    {names[-1]}:\n" in box.read("users.yml"), what="last change")
        done.set()
        watcher.join()
        gaps = [(b - a) / 1e9 for a, b in zip(writes, writes[1:])]
        self.assertGreaterEqual(len(writes), 2)
        self.assertTrue(all(gap >= 0.99 for gap in gaps), gaps)
        syncs = box.query("SELECT count(*) FROM sync_logs WHERE operation = 'SYNC'")[0][0]
        self.assertLess(syncs, len(names))


class OwnerTest(unittest.TestCase):
    def test_the_users_file_keeps_its_owner_group_and_mode(self):
        if os.geteuid() != 0:
            self.skipTest("only root can give the users file to another user")
        box = Sandbox(watch=True, users="users: {}\n")
        self.addCleanup(box.close)
        os.chown(box.users_path, 65534, 65534)
        # As Authelia keeps it: the digests readable by its own user alone.
        os.chmod(box.users_path, 0o600)
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        service.api("POST", "/api/users/bulk", body=bulk("alice"))
        service.wait_for(lambda: "    alice:\n" in box.read("users.yml"), what="sync")
        info = os.stat(box.users_path)
        self.assertEqual((info.st_uid, info.st_gid), (65534, 65534))
        self.assertEqual(info.st_mode & 0o7777, 0o600)

    def test_an_unprivileged_service_still_syncs(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run the service as another user")
        box = Sandbox(watch=True, users="users: {}\n")
        self.addCleanup(box.close)
        os.chmod(box.dir, 0o777)
        for name in ("users.yml", "configuration.yml"):
            os.chmod(box.path(name), 0o666)
        # the users file stays root's: the unprivileged service may not give it away
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"},
                            wrapper=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"])
        service.api("POST", "/api/users/bulk", body=bulk("alice"))
        # the SYNC row is written right after the rename: wait for the row, not the file
        service.wait_for(lambda: box.query("SELECT success FROM sync_logs WHERE operation = 'SYNC'"),
                         what="sync row")
        self.assertIn("    alice:\n", box.read("users.yml"))
        self.assertEqual(box.query("SELECT success FROM sync_logs WHERE operation = 'SYNC'"), [(1,)])
        self.assertEqual(os.stat(box.users_path).st_uid, 65534)


if __name__ == "__main__":
    unittest.main()
