"""Load: several client processes run a mixed workload against the real
binary; every request is answered with a well-formed body, afterwards nothing
is lost or duplicated, nothing grew, the idle service holds no descriptor the
load left behind and no secret showed."""

import collections
import multiprocessing
import os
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
        at_start = r.descriptor_kinds(service)
        for c in clients:
            c.start()
        # Memory is compared between the middle and the end of the run, when
        # caches and the allocator have warmed up. The descriptors of each kind
        # are sampled all along: their peak bounds what SQLite may keep.
        peak = collections.Counter()
        started = time.time()
        mid_fds = mid_rss = None
        while any(c.is_alive() for c in clients) and time.time() < started + seconds + 120:
            peak |= r.descriptor_kinds(service)
            if mid_rss is None and time.time() >= started + seconds / 2:
                mid_fds, mid_rss = r.fd_count(service.proc.pid), r.rss_kib(service.proc.pid)
            time.sleep(0.05)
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
        self.assertGreater(answered["export"], 0)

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

        self.assertLessEqual(end_rss, mid_rss + 16 * 1024, "resident memory grew")
        idle = self.wait_until_idle(service)
        self.assert_nothing_kept(service, at_start, peak, idle)
        stopped = service.stop()
        self.assertEqual(stopped.returncode, 0, stopped)
        checked = secrets.check(self, [service])
        per_op = ", ".join(f"{op} {answered[op]}" for op in sorted(answered))
        r.summary(f"load: {len(records)} requests answered ({per_op}) from {workers} clients "
                  f"in {seconds:.0f} s, 0 failed; {created} users created, {deleted} deleted; "
                  f"fds {mid_fds}->{end_fds}->{sum(idle.values())} idle "
                  f"(database connections {at_start['database wal']}->{peak['database wal']}"
                  f"->{idle['database wal']}), RSS {mid_rss}->{end_rss} KiB; "
                  f"{checked} secrets never shown")

    # A count of descriptors taken while the load ends cannot tell a leak from
    # what is still legitimately open then: the pool keeps a database
    # connection (two descriptors) for every thread that used the database at
    # once, and a busier machine makes more of them overlap late in the run
    # (11 connections at the middle, 15 at the end, with a load average of
    # 20); connections the clients just closed, a sync's child and its pipes
    # may still be there. So the check waits until the service is idle and
    # the pool's idle time (database::Handle::kKeepIdle, 30 s) has passed,
    # and then holds it to exactly what an idle service keeps.
    def wait_until_idle(self, service):
        def idle():
            kinds = r.descriptor_kinds(service)
            return (set(kinds) <= r.IDLE_KINDS and kinds["socket"] == 1
                    and kinds["database wal"] <= 1)
        try:
            service.wait_for(idle, timeout=90, what="the service's descriptors of an idle service")
        except AssertionError:
            pass  # the checks below say which descriptors stayed
        return r.descriptor_kinds(service)

    def assert_nothing_kept(self, service, at_start, peak, idle):
        listing = r.describe_descriptors(service)
        unexpected = {kind: count for kind, count in idle.items() if kind not in r.IDLE_KINDS}
        self.assertEqual(unexpected, {}, f"descriptors left behind:\n{listing}")
        # the listener alone: every connection was closed
        self.assertEqual(idle["socket"], 1, f"connections left open:\n{listing}")
        # Each open connection has one -wal descriptor: all that the load
        # opened were given back and closed after their idle time, but the one
        # the expiry task (app/expiry_task) uses every 2 s.
        self.assertLessEqual(idle["database wal"], 1,
                             f"database connections kept open:\n{listing}")
        # SQLite keeps the database descriptor of a closed connection, for the
        # next one to open, while other connections of the process hold locks
        # on the file (closing it would drop them); so they are at most the
        # connections open at once at the peak, never one per request.
        self.assertLessEqual(idle["database"], max(peak["database wal"], at_start["database"]),
                             f"database descriptors beyond the connections ever open:\n{listing}")
        self.assertEqual(idle["database shm"], 1, listing)
        self.assertEqual(idle["output"], at_start["output"], listing)
        # one of each per I/O thread's context at most (one context per core)
        for kind in ("eventpoll", "eventfd", "timerfd"):
            self.assertLessEqual(idle[kind], os.cpu_count(), f"{kind} descriptors:\n{listing}")


if __name__ == "__main__":
    unittest.main()
