"""GET /api/audit's filters: actor, action, user and a time range, each kept
in the next page's address."""

import json
import unittest

from harness import Sandbox, next_page
from test_users_api import FIXED_DIGEST, IMPORTED, envelope


class AuditFiltersTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(users=IMPORTED, watch=True)
        self.addCleanup(self.box.close)
        self.service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed",
                                           "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST})
        with self.box.db() as conn:
            conn.executemany(
                "INSERT INTO audit_log (time, actor, action, username, success, detail) "
                "VALUES (?, ?, ?, ?, 1, '')",
                [("2026-12-01 09:00:00", "alice", "create", "carol"),
                 ("2026-12-01 10:00:00", "alice", "update", "carol"),
                 ("2026-12-02 10:00:00", "bob", "update", "dave"),
                 ("2026-12-03 10:00:00", "bob", "delete", "carol"),
                 ("2026-12-04 10:00:00", "alice", "update", "dave")])

    def ids(self, query):
        resp = self.service.api("GET", "/api/audit" + query)
        self.assertEqual(resp.status, 200, resp)
        return [(r["actor"], r["action"], r["username"], r["time"]) for r in json.loads(resp.body)]

    def test_each_filter_and_their_combination(self):
        cases = [
            ("?actor=bob", [("bob", "delete", "carol", "2026-12-03T10:00:00Z"),
                            ("bob", "update", "dave", "2026-12-02T10:00:00Z")]),
            ("?action=update&user=dave", [("alice", "update", "dave", "2026-12-04T10:00:00Z"),
                                          ("bob", "update", "dave", "2026-12-02T10:00:00Z")]),
            ("?since=2026-12-01T10:00:00Z&until=2026-12-02T10:00:00Z",
             [("bob", "update", "dave", "2026-12-02T10:00:00Z"),
              ("alice", "update", "carol", "2026-12-01T10:00:00Z")]),
            # An offset is converted: 11:00+01:00 is 10:00 UTC.
            ("?since=2026-12-03T11:00:00%2B01:00", [("alice", "update", "dave", "2026-12-04T10:00:00Z"),
                                                   ("bob", "delete", "carol", "2026-12-03T10:00:00Z")]),
            ("?until=2026-12-01t09:00:00.9z", [("alice", "create", "carol", "2026-12-01T09:00:00Z")]),
            ("?actor=alice&action=delete", []),
            ("?actor=Alice", []),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                self.assertEqual(self.ids(query), expected)

    def test_the_next_page_keeps_the_filters(self):
        resp = self.service.api("GET", "/api/audit?limit=1&actor=alice&since=2026-12-01T09:30:00Z")
        self.assertEqual(len(json.loads(resp.body)), 1)
        target = next_page(resp)
        self.assertEqual(target, "/api/audit?limit=1&offset=1&actor=alice&since=2026-12-01T09%3A30%3A00Z")
        self.assertEqual(self.ids(target[len("/api/audit"):]),
                         [("alice", "update", "carol", "2026-12-01T10:00:00Z")])

    def test_malformed_times_are_refused(self):
        for name in ("since", "until"):
            for value in ("yesterday", "2026-12-01", "2026-12-01T10:00:00", "2026-13-01T10:00:00Z",
                          "2026-02-30T10:00:00Z", "2026-12-01T10:00Z", "2026-12-01T25:00:00Z"):
                with self.subTest(name=name, value=value):
                    resp = self.service.api("GET", f"/api/audit?{name}={value}")
                    self.assertEqual((resp.status, resp.body), (400, envelope(
                        400, f"Invalid {name}: an RFC 3339 date-time is required, such as "
                             "2026-12-14T10:00:00Z")))


if __name__ == "__main__":
    unittest.main()
