"""Load: several client processes run a mixed workload against the real
binary; every request is answered with a well-formed body, afterwards nothing
is lost or duplicated, nothing grew and no secret showed."""

import collections
import multiprocessing
import time
import unittest

import reliability as r


class LoadTest(unittest.TestCase):
    def test_mixed_workload_loses_nothing(self):
        box = r.sandbox(watch=True)
        self.addCleanup(box.close)
        service = box.start(env=r.SERVICE_ENV)
        secrets = r.Secrets(box)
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
        # Descriptors and memory are compared between the middle and the end
        # of the run, when pools, caches and the allocator have warmed up.
        time.sleep(seconds / 2)
        mid_fds, mid_rss = r.fd_count(service.proc.pid), r.rss_kib(service.proc.pid)
        for c in clients:
            c.join(seconds + 120)
            self.assertEqual(c.exitcode, 0, "a client process failed")
        end_fds, end_rss = r.fd_count(service.proc.pid), r.rss_kib(service.proc.pid)

        records = r.read_results(paths)
        failures = [rec for rec in records if "failure" in rec]
        self.assertEqual(failures, [])
        for rec in records:
            self.assertIn(rec["status"], r.ALLOWED[rec["op"]], rec)
            self.assertNotIn("bad_body", rec)
            for _, status in rec.get("users", []):
                self.assertIn(status, r.USER_STATUSES, rec)
            for placeholder in rec.get("placeholders", []):
                secrets.placeholders.add(placeholder)
            if "error_body" in rec:
                secrets.error_answers.append(rec["error_body"])
        answered = collections.Counter(rec["op"] for rec in records)
        self.assertGreater(answered["list"], 0)

        created = sum(1 for rec in records for _, s in rec.get("users", [])
                      if s.startswith("created"))
        self.assertEqual(len(secrets.placeholders), created, "placeholders are not unique")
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
            self.assertEqual(on_file[name], r.entry_for(name, "load"))

        self.assertLessEqual(end_fds, mid_fds + 2, "file descriptors grew")
        self.assertLessEqual(end_rss, mid_rss + 16 * 1024, "resident memory grew")
        stopped = service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        checked = secrets.check(self, [service])
        per_op = ", ".join(f"{op} {answered[op]}" for op in sorted(answered))
        r.summary(f"load: {len(records)} requests answered ({per_op}) from {workers} clients "
                  f"in {seconds:.0f} s, 0 failed; {created} users created, {deleted} deleted; "
                  f"fds {mid_fds}->{end_fds}, RSS {mid_rss}->{end_rss} KiB; "
                  f"{checked} secrets never shown")


if __name__ == "__main__":
    unittest.main()
