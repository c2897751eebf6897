"""Account expiry: expires_at set through PATCH and bulk creation, cleared by
null and by enabling the user; at that moment the service disables the user
itself (audited as "(expiry)", the users file following within seconds),
also after a restart that missed the moment; the list filters the users
expiring within N days."""

import datetime
import json
import unittest

from harness import insert_users
from test_user_management import ManagedService
from test_users_api import envelope


def rfc3339(seconds_from_now):
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def stored_text(seconds_from_now):
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return when.strftime("%Y-%m-%d %H:%M:%S")


class AccountExpiryTest(ManagedService):
    def setUp(self):
        super().setUp()
        insert_users(self.box, [("carol", "Carol", "carol@example.org", '["staff"]', 0)])

    def user(self, name):
        resp = self.service.api("GET", f"/api/users/{name}")
        self.assertEqual(resp.status, 200, resp)
        return json.loads(resp.body)

    def audit(self, query):
        resp = self.service.api("GET", "/api/audit" + query)
        self.assertEqual(resp.status, 200, resp)
        return json.loads(resp.body)

    def test_set_shown_and_cleared(self):
        in_a_month = rfc3339(30 * 86400)
        resp = self.patch("carol", {"expires_at": in_a_month})
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(json.loads(resp.body)["expires_at"], in_a_month)
        self.assertEqual(self.user("carol")["expires_at"], in_a_month)
        # An offset is kept as the moment it names, shown in UTC.
        resp = self.patch("carol", {"expires_at": "2099-06-01T12:00:00+02:00"})
        self.assertEqual(json.loads(resp.body)["expires_at"], "2099-06-01T10:00:00Z")
        resp = self.patch("carol", {"expires_at": None})
        self.assertNotIn("expires_at", json.loads(resp.body))
        rows = self.audit("?user=carol")
        self.assertEqual([(r["detail"], r["changes"]) for r in rows], [
            ("changed: expires_at", {"expires_at": {"old": "2099-06-01T10:00:00Z", "new": None}}),
            ("changed: expires_at", {"expires_at": {"old": in_a_month, "new": "2099-06-01T10:00:00Z"}}),
            ("changed: expires_at", {"expires_at": {"old": None, "new": in_a_month}}),
        ])
        # A user without an expiry shows no member for it.
        self.assertNotIn("expires_at", self.user("alice"))

    def test_bad_expiries_are_refused(self):
        cases = [
            (rfc3339(-60), 'Invalid member "expires_at": must be in the future'),
            ("2020-01-01T00:00:00Z", 'Invalid member "expires_at": must be in the future'),
            ("tomorrow", 'Invalid member "expires_at": must be an RFC 3339 date-time, such as '
                         "2026-12-14T10:00:00Z"),
            ("2099-02-30T10:00:00Z", 'Invalid member "expires_at": must be an RFC 3339 date-time, '
                                     "such as 2026-12-14T10:00:00Z"),
            ("2099-01-01", 'Invalid member "expires_at": must be an RFC 3339 date-time, such as '
                           "2026-12-14T10:00:00Z"),
            (1900000000, 'Member "expires_at" must be a string or null'),
        ]
        for value, message in cases:
            with self.subTest(value=value):
                resp = self.patch("carol", {"expires_at": value})
                self.assertEqual((resp.status, resp.body), (400, envelope(400, message)))
        self.assertIsNone(self.box.query("SELECT expires_at FROM users WHERE username = 'carol'")[0][0])

    def test_enabling_clears_the_expiry(self):
        self.assertEqual(self.patch("carol", {"disabled": True, "expires_at": rfc3339(86400)}).status,
                         200)
        resp = self.patch("carol", {"disabled": False})
        self.assertEqual(resp.status, 200, resp)
        self.assertNotIn("expires_at", json.loads(resp.body))
        # Unless the same request gives a new one.
        self.patch("carol", {"disabled": True})
        later = rfc3339(2 * 86400)
        resp = self.patch("carol", {"disabled": False, "expires_at": later})
        self.assertEqual(json.loads(resp.body)["expires_at"], later)
        # The action on many users enables the same way.
        self.patch("carol", {"disabled": True})
        resp = self.service.api("POST", "/api/users/actions",
                                body=json.dumps({"action": "enable", "usernames": ["carol"]}))
        self.assertEqual(resp.status, 200, resp)
        self.assertNotIn("expires_at", self.user("carol"))

    def test_the_service_disables_the_user_at_its_expiry(self):
        resp = self.patch("carol", {"expires_at": rfc3339(5)})
        self.assertEqual(resp.status, 200, resp)
        self.service.wait_for(lambda: self.user("carol").get("disabled") is True, timeout=40,
                              what="carol disabled at her expiry")
        rows = self.audit("?user=carol&action=disable")
        self.assertEqual(len(rows), 1)
        self.assertEqual((rows[0]["actor"], rows[0]["success"], rows[0]["changes"]),
                         ("(expiry)", True, {"disabled": {"old": False, "new": True}}))
        self.assertRegex(rows[0]["detail"], r"^expired at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.wait_for_file(lambda text: (self.user_block("carol") or "").endswith("disabled: true\n"),
                           "carol disabled in the users file")
        # The date stays to be seen; the user is not disabled twice.
        self.assertIn("expires_at", self.user("carol"))
        self.assertEqual(len(self.audit("?actor=%28expiry%29")), 1)

    def test_a_restart_catches_up_with_a_missed_expiry(self):
        self.service.stop()
        with self.box.db() as conn:
            conn.execute("UPDATE users SET expires_at = ? WHERE username = 'carol'",
                         (stored_text(-3600),))
        self.service = self.box.start(env=self.env)
        self.service.wait_for(lambda: self.user("carol").get("disabled") is True, timeout=40,
                              what="carol disabled after the restart")
        self.assertEqual(self.audit("?user=carol")[0]["actor"], "(expiry)")

    def test_the_list_filters_users_expiring_within_days(self):
        self.patch("carol", {"expires_at": rfc3339(3 * 86400)})
        self.patch("alice", {"expires_at": rfc3339(20 * 86400)})
        # bob is disabled: his expiry no longer counts.
        with self.box.db() as conn:
            conn.execute("UPDATE users SET expires_at = ? WHERE username = 'bob'", (stored_text(86400),))

        def names(query):
            resp = self.service.api("GET", "/api/users" + query)
            self.assertEqual(resp.status, 200, resp)
            return [u["username"] for u in json.loads(resp.body)]

        self.assertEqual(names("?expiring_within_days=7"), ["carol"])
        self.assertEqual(names("?expiring_within_days=30"), ["alice", "carol"])
        self.assertEqual(names("?expiring_within_days=0"), [])
        resp = self.service.api("GET", "/api/users?expiring_within_days=30&limit=1")
        self.assertEqual(resp.header("X-Total-Count"), "2")
        self.assertIn("expiring_within_days=30", resp.header("Link"))
        for bad in ("-1", "x", "3651"):
            resp = self.service.api("GET", "/api/users?expiring_within_days=" + bad)
            self.assertEqual((resp.status, resp.body), (400, envelope(
                400, 'Invalid query parameter "expiring_within_days": must be an integer from 0 to 3650')))

    def test_bulk_creation_takes_an_expiry(self):
        later = rfc3339(86400)
        body = {"users": [
            {"username": "dora", "display_name": "Dora", "email": "dora@example.org", "expires_at": later},
            {"username": "eric", "display_name": "Eric", "email": "eric@example.org",
             "expires_at": rfc3339(-86400)},
            {"username": "fay", "display_name": "Fay", "email": "fay@example.org", "expires_at": "soon"},
            {"username": "gus", "display_name": "Gus", "email": "gus@example.org", "expires_at": None}]}
        resp = self.service.api("POST", "/api/users/bulk", body=json.dumps(body))
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual([(u["username"], u["status"]) for u in json.loads(resp.body)["users"]], [
            ("dora", "created"),
            ("eric", "validation failed: expires_at: must be in the future"),
            ("fay", "validation failed: expires_at: must be an RFC 3339 date-time, such as "
                    "2026-12-14T10:00:00Z"),
            ("gus", "created")])
        self.assertEqual(self.user("dora")["expires_at"], later)
        self.assertNotIn("expires_at", self.user("gus"))
        resp = self.service.api("POST", "/api/users/bulk", body=json.dumps({"users": [
            {"username": "hal", "display_name": "Hal", "email": "hal@example.org", "expires_at": 5}]}))
        self.assertEqual((resp.status, json.loads(resp.body)["error"]["message"]),
                         (400, "Invalid JSON: json: cannot unmarshal number into field "
                               "users.expires_at of type string"))

    def test_no_token_can_be_named_as_the_expiry(self):
        created = self.box.run("token", "create", "(expiry)")
        self.assertNotEqual(created.returncode, 0, created)


if __name__ == "__main__":
    unittest.main()
