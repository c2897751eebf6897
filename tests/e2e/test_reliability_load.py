"""Load: several client processes run a mixed workload against the real
binary; afterwards nothing is lost or duplicated and nothing grew."""

import multiprocessing
import os
import time
import unittest

import reliability as r
from harness import Sandbox


class LoadTest(unittest.TestCase):
    def test_mixed_workload_loses_nothing(self):
        box = Sandbox(watch=True)
        self.addCleanup(box.close)
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed",
                                 "STANDIN_AUTHELIA_DIGEST": r.FIXED_DIGEST,
                                 "ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=1"})
        seconds = r.long_or_short(8, r.SOAK_SECONDS)
        workers = r.long_or_short(4, 8)
        names = [f"user{i}" for i in range(60)]
        paths = [box.path(f"results-{w}.jsonl") for w in range(workers)]
        ctx = multiprocessing.get_context("fork")
        clients = [ctx.Process(target=r.client_loop,
                               args=(service.port, box.secret, w, seconds, names, paths[w]))
                   for w in range(workers)]
        for c in clients:
            c.start()
        time.sleep(seconds / 2)
        mid_fds, mid_rss = r.fd_count(service.proc.pid), r.rss_kib(service.proc.pid)
        for c in clients:
            c.join(seconds + 120)
        end_fds, end_rss = r.fd_count(service.proc.pid), r.rss_kib(service.proc.pid)

        records = r.read_results(paths)
        failures = [rec for rec in records if "failure" in rec]
        self.assertEqual(failures, [])
        for rec in records:
            self.assertIn(rec["status"], r.ALLOWED[rec["op"]], rec)
            for _, status in rec.get("users", []):
                self.assertIn(status, r.USER_STATUSES, rec)

        created = sum(1 for rec in records for _, s in rec.get("users", []) if s == "created")
        deleted = sum(1 for rec in records if rec["op"] == "delete" and rec["status"] == 200)
        stored = {row[0] for row in box.query("SELECT username FROM users")}
        self.assertEqual(len(stored), created - deleted)
        counts = dict(box.query("SELECT operation, count(*) FROM sync_logs GROUP BY operation"))
        self.assertEqual(counts.get("CREATE", 0), created)
        self.assertEqual(counts.get("DELETE", 0), deleted)
        self.assertEqual(box.query("SELECT count(*) FROM sync_logs WHERE operation = 'SYNC' "
                                   "AND success = 0"), [(0,)])

        # the last change is followed by a sync: the file ends up equal to the table
        def file_matches():
            try:
                return set(r.users_file_users(box.users_path)) == stored
            except (OSError, KeyError, TypeError):
                return False
        service.wait_for(file_matches, timeout=30, what="users file equal to the table")
        on_file = r.users_file_users(box.users_path)
        for name in stored:
            self.assertEqual(on_file[name], {"displayname": name.upper(), "password": r.FIXED_DIGEST,
                                             "email": f"{name}@example.org", "groups": ["load"]})

        self.assertLessEqual(end_fds, mid_fds + 2, "file descriptors grew")
        self.assertLessEqual(end_rss, mid_rss + 16 * 1024, "resident memory grew")
        served = len(records)
        print(f"\nload: {served} requests from {workers} clients in {seconds:.0f} s, "
              f"{created} users created, {deleted} deleted, fds {mid_fds}->{end_fds}, "
              f"RSS {mid_rss}->{end_rss} KiB")
        stopped = service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        self.assertNotIn(box.secret, stopped.stdout + stopped.stderr)


if __name__ == "__main__":
    unittest.main()
