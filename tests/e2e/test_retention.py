"""Retention of the tables that only grow: with QUORVANE_AUDIT_RETENTION_DAYS
and QUORVANE_SYNC_LOG_RETENTION_DAYS set, rows older than that go at the start
and once a day after, in small batches while requests are served; without
them every row stays."""

import json
import sqlite3
import threading
import unittest

from harness import Sandbox


def bulk(name):
    return json.dumps({"users": [{"username": name, "display_name": name.title(),
                                  "email": f"{name}@example.org"}]})


class RetentionTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(watch=True)
        self.addCleanup(self.box.close)
        self.assertEqual(self.box.run("-bootstrap").returncode, 0)

    def back_dated(self, audit_rows, sync_rows, recent=3):
        with sqlite3.connect(self.box.db_path) as conn:
            conn.executemany(
                "INSERT INTO audit_log (time, actor, action, username, success) "
                "VALUES (datetime('now', ?), 'ci', 'create', ?, 1)",
                [("-500 days", f"old{i}") for i in range(audit_rows)]
                + [("-1 days", f"recent{i}") for i in range(recent)])
            conn.executemany(
                "INSERT INTO sync_logs (operation, username, timestamp) VALUES ('SYNC', '', ?)",
                [("2001-02-03T04:05:06+01:00",)] * sync_rows
                + [("2999-01-01T00:00:00+01:00",)] * recent)

    def count(self, table):
        return self.box.query(f"SELECT COUNT(*) FROM {table}")[0][0]

    def test_old_rows_go_in_batches_while_requests_are_served(self):
        self.back_dated(audit_rows=60000, sync_rows=1500)
        service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed",
                                      "QUORVANE_AUDIT_RETENTION_DAYS": "400",
                                      "QUORVANE_SYNC_LOG_RETENTION_DAYS": "30"})
        answers = []

        def create():
            for i in range(20):
                resp = service.api("POST", "/api/users/bulk", body=bulk(f"during{i}"))
                answers.append((resp.status, json.loads(resp.body)["users"][0]["status"]))

        writer = threading.Thread(target=create)
        writer.start()
        service.wait_for(lambda: "✓ Removed 60000 rows of audit_log older than 400 days\n"
                         in service.stdout, timeout=120, what="the audit rows to go")
        writer.join()
        service.wait_for(lambda: "✓ Removed 1500 rows of sync_logs older than 30 days\n"
                         in service.stdout, what="the sync rows to go")
        self.assertTrue(all(answer[0] == 200 and answer[1].startswith("created")
                            for answer in answers), answers)
        self.assertEqual(self.box.query("SELECT COUNT(*) FROM audit_log WHERE username LIKE 'old%'"),
                         [(0,)])
        self.assertEqual(self.box.query("SELECT COUNT(*) FROM audit_log WHERE username LIKE "
                                        "'recent%'"), [(3,)])
        self.assertEqual(self.box.query("SELECT COUNT(*) FROM sync_logs WHERE timestamp LIKE "
                                        "'2999%'"), [(3,)])
        self.assertEqual(service.stop().returncode, 0)

    def test_without_a_setting_every_row_stays(self):
        self.back_dated(audit_rows=10, sync_rows=10)
        service = self.box.start()
        self.assertEqual(service.api("POST", "/api/users/bulk", body=bulk("alice")).status, 200)
        service.wait_for(lambda: "    alice:\n" in self.box.read("users.yml", ""), what="a sync")
        self.assertEqual(service.stop().returncode, 0)
        self.assertNotIn("Removed", service.stdout)
        self.assertEqual(self.count("audit_log"), 10 + 3 + 1)

    def test_a_value_that_is_no_number_of_days_stops_the_start(self):
        result = self.box.run(env={"QUORVANE_AUDIT_RETENTION_DAYS": "1y"})
        self.assertEqual(result.returncode, 1)
        self.assertIn('Failed to load configuration: invalid QUORVANE_AUDIT_RETENTION_DAYS "1y": '
                      "not a whole number of days (0 keeps every row)\n", result.stderr)


if __name__ == "__main__":
    unittest.main()
