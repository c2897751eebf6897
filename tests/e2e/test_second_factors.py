"""Second factors, lock-outs and username reuse over real HTTP: the service
reads Authelia's SQLite storage read-only and changes it only through
Authelia's program (the stand-in, which runs the storage commands over the
same file with Authelia's texts)."""

import json
import os
import unittest
from datetime import datetime, timedelta, timezone

from authelia_storage import VERSION_4_38, Storage, config_section
from harness import Sandbox, authelia_config

FIXED_DIGEST = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"
USERS = """users:
    alice:
        displayname: Alice
        password: $argon2id$v=19$m=65536,t=3,p=4$YWxpY2VzYWx0$YWxpY2VoYXNo
        email: alice@example.org
    bob:
        displayname: Bob
        password: $argon2id$v=19$m=65536,t=3,p=4$Ym9ic2FsdA$Ym9iaGFzaA
        email: bob@example.org
"""


class SecondFactorsTest(unittest.TestCase):
    def start(self, version=None, storage_section=None, env=None):
        self.box = Sandbox(users=USERS)
        self.addCleanup(self.box.close)
        self.storage_path = self.box.path("authelia.sqlite3")
        self.storage = Storage(self.storage_path, **({"version": version} if version else {}))
        self.fail_file = self.box.path("storage-fails")
        self.revoke_fail_file = self.box.path("revoke-fails")
        section = storage_section if storage_section is not None else config_section(self.storage_path)
        self.box.write("configuration.yml",
                       authelia_config(users_path=self.box.users_path, watch=True, extra=section))
        self.service = self.box.start(env=dict({
            "STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST,
            "STANDIN_AUTHELIA_STORAGE_FAIL": self.fail_file,
            "STANDIN_AUTHELIA_REVOKE_FAIL": self.revoke_fail_file}, **(env or {})))

    def call(self, method, path, body=None):
        resp = self.service.api(method, path, body=body)
        return resp.status, json.loads(resp.body) if resp.body else None

    def error(self, method, path):
        status, body = self.call(method, path)
        return status, body["error"]["message"]

    def state(self, username):
        status, body = self.call("GET", f"/api/users/{username}/second-factors")
        self.assertEqual(status, 200, body)
        return body

    def audit(self, action):
        return [(r["username"], r["success"], r["detail"])
                for r in self.call("GET", "/api/audit")[1] if r["action"] == action]

    def storage_calls(self):
        path = os.path.join(self.box.logs, "authelia.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line for line in f.read().splitlines() if line.startswith("storage")]

    def test_state_is_read_from_authelia_storage(self):
        self.start()
        self.storage.add_totp("alice", created="2026-11-02 09:30:00+00:00")
        self.storage.add_key("alice", "YubiKey 5", "kid-1", last_used="2026-12-01 08:00:00+00:00")
        self.storage.add_key("alice", "Phone", "kid-2")
        self.storage.add_sign_in("alice", "2026-12-10 07:00:00+00:00")
        self.storage.add_sign_in("alice", "2026-12-11 07:00:00+00:00", successful=False)
        self.storage.add_sign_in("alice", "2026-12-12 07:00:00+00:00", auth_type="TOTP")
        self.storage.add_ban("alice", expires="2099-01-01 00:00:00+00:00")
        self.assertEqual(self.state("alice"), {
            "username": "alice", "storage": "local",
            "totp": {"configured": True, "since": "2026-11-02T09:30:00Z"},
            "security_keys": [
                {"description": "YubiKey 5", "created_at": "2026-11-03T10:00:00Z",
                 "last_used_at": "2026-12-01T08:00:00Z"},
                {"description": "Phone", "created_at": "2026-11-03T10:00:00Z", "last_used_at": None}],
            "lock_out": {"state": "locked", "until": "2099-01-01T00:00:00Z",
                         "reason": "Exceeded the maximum retries", "source": "regulation"},
            "last_sign_in": "2026-12-10T07:00:00Z"})
        self.assertEqual(self.state("bob"), {
            "username": "bob", "storage": "local", "totp": {"configured": False, "since": None},
            "security_keys": [], "lock_out": {"state": "none"}, "last_sign_in": None})
        # read without the program, and never written
        self.assertEqual(self.storage_calls(), [])
        self.assertEqual(self.call("GET", "/api/users/nobody/second-factors"),
                         (404, {"error": {"code": "404", "message": "User not found"}}))

    def test_an_unknown_schema_version_answers_unknown_rather_than_guessing(self):
        self.start()
        with self.storage.connect() as db:
            db.execute("INSERT INTO migrations (version_before, version_after, application_version) "
                       "VALUES (21, 99, 'v9.0.0')")
        self.storage.add_key("alice", "YubiKey", "kid-1")
        state = self.state("alice")
        self.assertEqual(state["totp"], "unknown")
        self.assertEqual(state["last_sign_in"], "unknown")
        # what the program lists is still shown
        self.assertEqual(state["security_keys"],
                         [{"description": "YubiKey", "created_at": None, "last_used_at": None}])
        self.assertEqual(state["lock_out"], {"state": "none"})

    def test_a_database_storage_shows_what_the_program_lists(self):
        self.start(storage_section="storage:\n  postgres:\n    address: 'tcp://db:5432'\n")
        status, body = self.call("GET", "/api/users/alice/second-factors")
        self.assertEqual(status, 200, body)
        self.assertEqual((body["storage"], body["totp"], body["last_sign_in"]),
                         ("postgres", "unknown", "unknown"))

    def test_reset_removes_totp_and_every_security_key(self):
        self.start()
        self.storage.add_totp("alice")
        self.storage.add_key("alice", "YubiKey", "kid-1")
        self.storage.add_key("alice", "Phone", "kid-2")
        self.storage.add_key("bob", "Bob's key", "kid-3")
        self.assertEqual(self.call("POST", "/api/users/alice/second-factors/reset"),
                         (200, {"username": "alice", "totp_removed": True, "security_keys_removed": 2}))
        self.assertEqual((self.storage.count("totp_configurations", "alice"),
                          self.storage.count("webauthn_credentials", "alice"),
                          self.storage.count("webauthn_credentials", "bob")), (0, 0, 1))
        # nothing left: nothing reported as removed
        self.assertEqual(self.call("POST", "/api/users/alice/second-factors/reset"),
                         (200, {"username": "alice", "totp_removed": False, "security_keys_removed": 0}))
        self.assertEqual(self.audit("second-factors-reset"), [
            ("alice", True, "no TOTP, 0 security keys removed"),
            ("alice", True, "TOTP removed, 2 security keys removed")])
        for call in self.storage_calls():
            self.assertIn(f"--config {self.box.config_path} -- alice", call)
            self.assertNotIn("encryption", call)
        self.assertEqual(self.call("POST", "/api/users/nobody/second-factors/reset"),
                         (404, {"error": {"code": "404", "message": "User not found"}}))

    def test_a_failing_program_is_a_clear_error_naming_the_step(self):
        self.start()
        self.storage.add_totp("alice")
        open(self.fail_file, "w").close()
        status, body = self.call("POST", "/api/users/alice/second-factors/reset")
        self.assertEqual(status, 500)
        self.assertEqual(body["error"]["message"], "Resetting second factors: deleting the TOTP configuration: "
                                        "failed to delete TOTP configuration for user 'alice': "
                                        "database is locked")
        self.assertEqual(self.storage.count("totp_configurations", "alice"), 1)
        self.assertEqual(self.audit("second-factors-reset"), [("alice", False, body["error"]["message"])])

    def test_unlock_revokes_the_bans(self):
        self.start()
        self.storage.add_ban("alice", expires="2099-01-01 00:00:00+00:00")
        self.storage.add_ban("alice", source="cli", reason="")
        self.assertEqual(self.state("alice")["lock_out"],
                         {"state": "locked", "until": None, "reason": "", "source": "cli"})
        self.assertEqual(self.call("POST", "/api/users/alice/unlock"),
                         (200, {"username": "alice", "bans_revoked": 2}))
        self.assertEqual(self.storage.active_bans("alice"), 0)
        self.assertEqual(self.state("alice")["lock_out"], {"state": "none"})
        self.assertEqual(self.call("POST", "/api/users/alice/unlock"),
                         (200, {"username": "alice", "bans_revoked": 0}))
        self.assertEqual(self.audit("unlock"), [("alice", True, "0 bans revoked"),
                                                ("alice", True, "2 bans revoked")])

    def test_a_failure_row_of_revoke_is_an_error_though_the_program_exits_0(self):
        self.start()
        self.storage.add_ban("alice")
        open(self.revoke_fail_file, "w").close()
        status, body = self.call("POST", "/api/users/alice/unlock")
        self.assertEqual(status, 500)
        self.assertEqual(body["error"]["message"],
                         "Unlocking: revoking the bans: ban 1: FAILURE Error: database is locked")

    def test_lock_outs_are_unavailable_before_authelia_4_39(self):
        self.start(version=VERSION_4_38)
        self.assertEqual(self.state("alice")["lock_out"], {"state": "unavailable"})
        self.assertEqual(self.error("POST", "/api/users/alice/unlock"), (
            409, "Lock-outs are unavailable: Authelia before 4.39 has no bans commands"))

    def test_deleting_a_user_cleans_up_after_the_users_file_and_disabling_keeps(self):
        self.start()
        for user in ("alice", "bob"):
            self.storage.add_totp(user)
            self.storage.add_key(user, "YubiKey", f"kid-{user}")
            self.storage.add_ban(user)
        status, _ = self.call("PATCH", "/api/users/bob", body=json.dumps({"disabled": True}))
        self.assertEqual(status, 200)
        # the program fails at first: the clean-up waits and is retried
        open(self.fail_file, "w").close()
        self.assertEqual(self.call("DELETE", "/api/users/alice")[0], 200)

        def waiting():
            return self.call("GET", "/api/sync")[1].get("cleanups_waiting", [])
        self.service.wait_for(lambda: waiting() and waiting()[0]["attempts"] >= 1,
                              what="a failed clean-up")
        entry = waiting()[0]
        self.assertEqual(entry["username"], "alice")
        self.assertIn("database is locked", entry["last_error"])
        self.assertNotIn("alice:", self.box.read("users.yml"))
        self.assertEqual(self.storage.count("totp_configurations", "alice"), 1)

        os.unlink(self.fail_file)
        self.service.wait_for(lambda: not waiting(), timeout=30, what="the retried clean-up")
        self.assertEqual((self.storage.count("totp_configurations", "alice"),
                          self.storage.count("webauthn_credentials", "alice"),
                          self.storage.active_bans("alice")), (0, 0, 0))
        # the disabled user keeps theirs
        self.assertEqual((self.storage.count("totp_configurations", "bob"),
                          self.storage.count("webauthn_credentials", "bob"),
                          self.storage.active_bans("bob")), (1, 1, 1))
        self.assertEqual(self.audit("second-factors-cleanup"),
                         [("alice", True, "second factors removed, bans revoked")])


    def test_without_a_storage_section_the_clean_up_waits_untried(self):
        self.start(storage_section="")
        self.assertEqual(self.call("DELETE", "/api/users/alice")[0], 200)

        def waiting():
            return self.call("GET", "/api/sync")[1].get("cleanups_waiting", [])
        self.service.wait_for(lambda: waiting() and waiting()[0].get("last_error"),
                              what="the waiting clean-up")
        entry = waiting()[0]
        self.assertEqual((entry["username"], entry["attempts"]), ("alice", 1))
        self.assertIn("Authelia's configuration names no storage", entry["last_error"])
        # the sync itself is done: nothing is retried that cannot succeed
        status = self.call("GET", "/api/sync")[1]
        self.assertEqual(status["changes_waiting"], 0)
        self.assertNotIn("next_retry", status)
        self.assertEqual(self.storage_calls(), [])
        # another sync notes it no further
        self.assertEqual(self.call("PATCH", "/api/users/bob", body=json.dumps({"display_name": "B"}))[0], 200)
        self.service.wait_for(lambda: self.call("GET", "/api/sync")[1]["changes_waiting"] == 0,
                              what="the next sync")
        self.assertEqual(waiting()[0]["attempts"], 1)

    def test_dormant_accounts_are_those_without_a_recent_first_factor(self):
        self.start()
        self.assertEqual(self.service.api("POST", "/api/users/bulk", body=bulk(
            {"username": "carol", "display_name": "Carol", "email": "carol@example.org"})).status, 200)
        now = datetime.now(timezone.utc)

        def authelia_time(days_ago, offset_hours=0):
            # as Authelia writes it: local time, nine digits of a second, the offset
            local = (now - timedelta(days=days_ago)).astimezone(timezone(timedelta(hours=offset_hours)))
            return local.strftime("%Y-%m-%d %H:%M:%S.%f") + "789" + f"{offset_hours:+03d}:00"

        # alice signed in two days ago, written at +14:00, so the text reads later
        # than the UTC time; bob 40 days ago, and since then only failed and
        # second-factor attempts; carol never
        self.storage.add_sign_in("alice", authelia_time(2, offset_hours=14))
        self.storage.add_sign_in("bob", authelia_time(40, offset_hours=-10))
        self.storage.add_sign_in("bob", authelia_time(1), successful=False)
        self.storage.add_sign_in("bob", authelia_time(1), auth_type="TOTP")

        def names(query):
            status, body = self.call("GET", "/api/users?" + query)
            self.assertEqual(status, 200, body)
            return [user["username"] for user in body]
        self.assertEqual(names("dormant_days=30"), ["bob", "carol"])
        self.assertEqual(names("dormant_days=1"), ["alice", "bob", "carol"])
        self.assertEqual(names("dormant_days=41"), ["carol"])
        self.assertEqual(names("dormant_days=30&q=car"), ["carol"])
        # a page of them, counted with the same filter
        resp = self.service.api("GET", "/api/users?dormant_days=30&limit=1")
        self.assertEqual((resp.status, resp.header("X-Total-Count")), (200, "2"))
        self.assertIn("dormant_days=30", resp.header("Link"))
        self.assertEqual(self.error("GET", "/api/users?dormant_days=0"), (
            400, 'Invalid query parameter "dormant_days": must be an integer from 1 to 36500'))
        # nothing is run to learn it
        self.assertEqual(self.storage_calls(), [])

    def test_dormant_accounts_are_not_guessed_without_the_sign_ins(self):
        self.start(storage_section="storage:\n  postgres:\n    address: 'tcp://db:5432'\n")
        self.assertEqual(self.error("GET", "/api/users?dormant_days=30"), (
            409, "Last sign-ins are unknown: Authelia's storage is not a local SQLite file, "
                 "so dormant accounts cannot be listed"))

    def test_dormant_accounts_are_not_guessed_from_an_unknown_schema(self):
        self.start()
        with self.storage.connect() as db:
            db.execute("INSERT INTO migrations (version_before, version_after, application_version) "
                       "VALUES (24, 25, 'v4.40.0')")
        self.assertEqual(self.error("GET", "/api/users?dormant_days=30"), (
            409, "Last sign-ins are unknown: this service does not know the schema version of "
                 "Authelia's storage, so dormant accounts cannot be listed"))


def bulk(body):
    return json.dumps({"users": [body]})


ALICE = {"username": "alice", "display_name": "Alice", "email": "alice@example.org"}


class UsernameReuseTest(unittest.TestCase):
    def start(self, env=None):
        self.box = Sandbox(users=USERS, watch=True)
        self.addCleanup(self.box.close)
        self.service = self.box.start(env=dict({"STANDIN_AUTHELIA_MODE": "fixed",
                                                "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST}, **(env or {})))
        self.assertEqual(self.service.api("DELETE", "/api/users/alice").status, 200)
        self.service.wait_for(lambda: "alice:" not in self.box.read("users.yml"),
                              what="the users file without alice")

    def create(self, user, query=""):
        resp = self.service.api("POST", "/api/users/bulk" + query, body=bulk(user))
        self.assertEqual(resp.status, 200, resp)
        return json.loads(resp.body)["users"][0]["status"]

    def audit(self):
        resp = self.service.api("GET", "/api/audit")
        return [(r["action"], r["username"], r["detail"]) for r in json.loads(resp.body)]

    def test_a_dry_run_names_the_day_a_username_was_deleted(self):
        self.start()
        carol = {"username": "carol", "display_name": "Carol", "email": "carol@example.org"}
        resp = self.service.api("POST", "/api/users/bulk?dry_run=true",
                                body=json.dumps({"users": [ALICE, carol]}))
        self.assertEqual(resp.status, 200, resp)
        alice_entry, carol_entry = json.loads(resp.body)["users"]
        self.assertEqual(alice_entry["status"], "would be created")
        self.assertRegex(alice_entry["deleted_on"], r"^\d{4}-\d\d-\d\d$")
        self.assertNotIn("deleted_on", carol_entry)
        # a real creation answers as it always did
        resp = self.service.api("POST", "/api/users/bulk", body=bulk(ALICE))
        self.assertNotIn("deleted_on", json.loads(resp.body)["users"][0])

    def test_reuse_is_noted_when_the_protection_is_off(self):
        self.start()
        self.assertEqual(self.create(ALICE), "created")
        action, username, detail = self.audit()[0]
        self.assertEqual((action, username), ("username-reuse", "alice"))
        self.assertRegex(detail, r"^username was deleted on \d{4}-\d\d-\d\d; "
                                 r"its OpenID Connect subject will be reused$")
        self.assertIn(detail, self.service.stdout + self.service.stderr)
        # the deletion is remembered with who did it
        self.assertEqual(self.box.query("SELECT username, deleted_by FROM deleted_usernames"),
                         [("alice", "bootstrap_admin")])

    def test_the_protection_refuses_unless_the_request_says_reuse(self):
        self.start(env={"QUORVANE_USERNAME_REUSE_DAYS": "30"})
        for query in ("?dry_run=true", ""):
            status = self.create(ALICE, query)
            self.assertRegex(status, r'^username recently deleted: it was deleted on \d{4}-\d\d-\d\d; '
                                     r'its OpenID Connect subject would be reused '
                                     r'\(send "reuse": true to re-use it\)$')
        self.assertNotIn("alice:", self.box.read("users.yml"))
        self.assertEqual(self.create(dict(ALICE, reuse=True), "?dry_run=true"), "would be created")
        self.assertEqual(self.create(dict(ALICE, reuse=True)), "created")
        self.assertEqual(self.audit()[0][0], "username-reuse")
        # other names are not concerned
        self.assertEqual(self.create({"username": "carol", "display_name": "Carol",
                                      "email": "carol@example.org"}), "created")

    def test_reuse_must_be_a_boolean(self):
        self.start()
        resp = self.service.api("POST", "/api/users/bulk", body=bulk(dict(ALICE, reuse="yes")))
        self.assertEqual(resp.status, 400)
        self.assertIn("users.reuse of type bool", json.loads(resp.body)["error"]["message"])


if __name__ == "__main__":
    unittest.main()
