"""Faults on disk: the users file's directory read-only, a directory at the
users file's path, a full file system. Each time the old users file stays as
it was, the SYNC row records the failure, and the next sync after the fault
clears succeeds.

We run as root, so a mode bit stops nothing: the faults are real mounts (a
64 KiB tmpfs over the users file's directory, remounted read-only or filled
up). The service runs in a mount namespace of its own (`unshare -m`, which
then runs the service in its place), the test changes the mounts there with
`nsenter -m` and reads the files through /proc/PID/root, so no mount is ever
seen outside and all of them vanish with the service. Where mounting is not
permitted, those two cases are skipped."""

import errno
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import reliability as r
from harness import authelia_config

SEED = {name: r.entry_for(name, "disk") for name in ("seedone", "seedtwo")}
# Each sync writes the users file under a new temporary name beside it.
TEMPORARY_SUFFIX = r"\.tmp\.[0-9a-f]{16}"


def private_mounts():
    """None when this process may mount a tmpfs in a mount namespace of its
    own; otherwise why not."""
    if not (shutil.which("unshare") and shutil.which("nsenter")):
        return "unshare or nsenter is missing"
    target = tempfile.mkdtemp(prefix="quorvane-mount-probe-")
    try:
        probe = subprocess.run(["unshare", "-m", "mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs",
                                target], capture_output=True, text=True)
    finally:
        os.rmdir(target)
    return None if probe.returncode == 0 else (probe.stderr.strip() or "mount failed")


MOUNTS_REFUSED = private_mounts()


class DiskFaultsTest(unittest.TestCase):
    def setUp(self):
        self.box = r.sandbox()
        self.addCleanup(self.box.close)
        self.directory = self.box.path("userdb")
        os.makedirs(self.directory)
        self.box.users_path = os.path.join(self.directory, "users.yml")
        self.box.write("configuration.yml", authelia_config(
            secret=self.box.secret, users_path=self.box.users_path, watch=True,
            smtp={"address": f"smtp://127.0.0.1:{r.closed_port()}", "username": "mailer",
                  "password": r.SMTP_PASSWORD, "sender": "admin@example.org"}))
        self.box.write("userdb/users.yml", r.render_users_file(SEED))
        self.secrets = r.Secrets(self.box)
        self.service = None

    def start(self, mounts):
        if mounts and MOUNTS_REFUSED:
            self.skipTest(f"mounting is not permitted here ({MOUNTS_REFUSED})")
        wrapper = ["unshare", "-m"] if mounts else []
        self.service = self.box.start(env=r.SERVICE_ENV, wrapper=wrapper)
        if mounts:
            # A small file system of our own over the directory, with the same users file.
            self.inside("mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", self.directory)
            with open(self.seen(self.box.users_path), "w") as f:
                f.write(r.render_users_file(SEED))

    def inside(self, *command):
        """Runs a command in the service's mount namespace."""
        subprocess.run(["nsenter", "-t", str(self.service.proc.pid), "-m", *command], check=True)

    def seen(self, path):
        """The path as the service sees it."""
        return f"/proc/{self.service.proc.pid}/root{path}"

    def users_bytes(self):
        with open(self.seen(self.box.users_path), "rb") as f:
            return f.read()

    def create(self, name):
        resp = self.service.api("POST", "/api/users/bulk", r.bulk_body([name], "disk"))
        self.secrets.answer(resp.status, resp.body)
        self.assertEqual(resp.status, 200)
        self.assertEqual(json.loads(resp.body)["users"][0]["status"], "created (email failed)")

    def syncs(self):
        return self.box.query("SELECT success, error FROM sync_logs WHERE operation = 'SYNC' "
                              "ORDER BY id")

    def sync_after(self, name):
        """Creates a user and returns the SYNC row of the sync that follows."""
        count = len(self.syncs())
        self.create(name)
        self.service.wait_for(lambda: len(self.syncs()) > count, what="a sync")
        return self.syncs()[-1]

    def temporary_files(self):
        return [name for name in os.listdir(self.seen(self.directory))
                if name.startswith("users.yml.tmp")]

    def check_fault(self, make_fault, clear_fault, message):
        """message: a pattern for the whole error text of the failed sync."""
        self.assertEqual(self.sync_after("fileone"), (1, ""))
        before = self.users_bytes()
        self.assertIn(b"fileone:", before)
        make_fault()
        success, error = self.sync_after("filetwo")
        self.assertEqual(success, 0)
        self.assertRegex(error, f"^{message}$")
        self.assertIn(f"YAML generation failed: {error}\n", self.service.stdout)
        # Nothing half-written, holding digests, stays beside the users file.
        self.assertEqual(self.temporary_files(), [])
        clear_fault()
        self.assertEqual(self.sync_after("filethree"), (1, ""))
        text = self.users_bytes().decode()
        users = r.users_file_users(self.seen(self.box.users_path))
        self.assertEqual(text, r.render_users_file(users))
        self.assertEqual(sorted(users), ["fileone", "filethree", "filetwo", "seedone", "seedtwo"])
        self.stop_cleanly(text)
        return before

    def stop_cleanly(self, users_text):
        stopped = self.service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        self.secrets.check(self, [self.service], users_text)

    def test_read_only_directory(self):
        self.start(mounts=True)
        kept = []

        def make_fault():
            self.inside("mount", "-o", "remount,ro", self.directory)

        def clear_fault():
            kept.append(self.users_bytes())
            self.inside("mount", "-o", "remount,rw", self.directory)

        before = self.check_fault(make_fault, clear_fault,
                                  "failed to write temporary YAML file: open "
                                  + re.escape(self.box.users_path)
                                  + TEMPORARY_SUFFIX + ": read-only file system")
        self.assertEqual(kept, [before], "the users file changed on a read-only file system")
        r.summary("disk faults: read-only directory: sync failed and recorded, users file "
                  "unchanged, next sync succeeded")

    def test_full_file_system(self):
        self.start(mounts=True)
        filler = self.seen(os.path.join(self.directory, "filler"))
        kept = []

        def make_fault():
            with open(filler, "wb", buffering=0) as f:
                try:
                    while True:
                        f.write(b"\0" * 4096)
                except OSError as error:
                    self.assertEqual(error.errno, errno.ENOSPC)

        def clear_fault():
            kept.append(self.users_bytes())
            os.unlink(filler)

        before = self.check_fault(make_fault, clear_fault,
                                  "failed to write temporary YAML file: write "
                                  + re.escape(self.box.users_path)
                                  + TEMPORARY_SUFFIX + ": no space left on device")
        self.assertEqual(kept, [before], "the users file changed on a full file system")
        r.summary("disk faults: full file system (64 KiB tmpfs): sync failed and recorded, "
                  "users file unchanged, next sync succeeded")

    def test_directory_at_the_users_file_path(self):
        self.start(mounts=False)
        path = self.box.users_path

        def make_fault():
            os.unlink(path)
            os.mkdir(path)
            with open(os.path.join(path, "inside"), "w") as f:
                f.write("kept")

        def clear_fault():
            with open(os.path.join(path, "inside")) as f:
                self.assertEqual(f.read(), "kept")
            self.assertEqual(self.temporary_files(), [], "the temporary file was left")
            shutil.rmtree(path)

        self.check_fault(make_fault, clear_fault,
                         "failed to rename temporary file: rename " + re.escape(path)
                         + TEMPORARY_SUFFIX + " " + re.escape(path) + ": is a directory")
        r.summary("disk faults: directory at the users file path: sync failed and recorded, "
                  "directory untouched, temporary file removed, next sync succeeded")


if __name__ == "__main__":
    unittest.main()
