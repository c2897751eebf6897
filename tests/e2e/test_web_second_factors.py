"""What Authelia keeps about users, in a real browser: the user page's
second-factor panel (the state read from Authelia's storage, the reset and
unlock buttons, each asking first with the user's name), the list's dormant
accounts, and the question before a deleted username is given to someone new."""

import unittest
from datetime import datetime, timedelta, timezone

try:
    from selenium.webdriver.common.keys import Keys
except ImportError:  # the tests skip: browser.available() says why
    pass

from authelia_storage import Storage, config_section
from harness import authelia_config
from test_web_page import UNAVAILABLE, PageTestCase


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class SecondFactorsPageTest(PageTestCase):
    @classmethod
    def prepare(cls, box):
        cls.storage = Storage(box.path("authelia.sqlite3"))
        box.write("configuration.yml", authelia_config(
            users_path=box.users_path, watch=True,
            extra=config_section(box.path("authelia.sqlite3"))))

    def factors(self):
        texts = self.texts("#user-factors dt, #user-factors dd")
        return dict(zip(texts[0::2], texts[1::2]))

    def test_reset_second_factors_asks_then_removes_them(self):
        username = self.box.query("SELECT username FROM users ORDER BY username LIMIT 1")[0][0]
        self.storage.add_totp(username)
        self.storage.add_key(username, "YubiKey", "kid-page")
        self.sign_in()
        self.open_user(username)
        self.b.wait(lambda: self.factors().get("Security keys") == "YubiKey", what="the keys")
        self.assertTrue(self.factors()["TOTP"].startswith("configured since"))
        self.assertFalse(self.b.find("#user-unlock").is_displayed())
        self.b.find("#user-factors-reset").click()
        self.assertEqual(self.b.wait_visible("#confirm-title").text,
                         f"Reset the second factors of {username}?")
        self.assertEqual(self.b.find("#confirm-ok").text, f"Reset second factors of {username}")
        self.b.screenshot("second-factors-confirm")
        self.b.find("#confirm-ok").click()
        self.notice(f"Reset the second factors of {username}: TOTP removed, 1 security key removed")
        self.b.wait(lambda: self.factors().get("TOTP") == "none", what="the state after the reset")
        self.assertEqual(self.factors()["Security keys"], "none")
        self.assertEqual(self.storage.count("totp_configurations", username), 0)

    def test_a_locked_out_user_is_unlocked_after_asking(self):
        username = self.box.query("SELECT username FROM users ORDER BY username DESC LIMIT 1")[0][0]
        self.storage.add_ban(username, reason="Exceeded the maximum retries")
        self.sign_in()
        self.open_user(username)
        self.b.wait(lambda: self.factors().get("Lock-out", "").startswith("locked out"), what="the lock-out")
        self.assertIn("Exceeded the maximum retries", self.factors()["Lock-out"])
        self.b.wait_visible("#user-unlock").click()
        self.assertEqual(self.b.wait_visible("#confirm-title").text, f"Unlock {username}?")
        self.b.find("#confirm-ok").click()
        self.notice(f"Unlocked {username}: 1 ban revoked")
        self.b.wait(lambda: self.factors().get("Lock-out") == "not locked out", what="the unlock")
        self.assertFalse(self.b.find("#user-unlock").is_displayed())
        self.assertEqual(self.storage.active_bans(username), 0)

    def test_the_list_shows_dormant_accounts(self):
        active, dormant = [name for (name,) in self.box.query(
            "SELECT username FROM users ORDER BY username LIMIT 2")]
        now = datetime.now(timezone.utc)
        self.storage.add_sign_in(active, (now - timedelta(days=3)).isoformat(sep=" "))
        self.storage.add_sign_in(dormant, (now - timedelta(days=90)).isoformat(sep=" "))
        self.sign_in()
        self.b.wait(lambda: active in self.texts("#users-rows a"), what="the whole list")
        self.b.find("#users-dormant").send_keys("30", Keys.ENTER)
        self.b.wait(lambda: active not in self.texts("#users-rows a"), what="the dormant accounts")
        self.assertIn(dormant, self.texts("#users-rows a"))
        self.b.find("#users-clear").click()
        self.b.wait(lambda: active in self.texts("#users-rows a"), what="the whole list again")
        self.assertEqual(self.b.find("#users-dormant").get_attribute("value"), "")

    def test_a_deleted_username_is_re_used_only_after_asking(self):
        self.create({"username": "rhea", "display_name": "Rhea", "email": "rhea@example.org"})
        self.assertEqual(self.service.api("DELETE", "/api/users/rhea").status, 200)
        self.sign_in("#/add")

        def submit():
            self.b.wait_visible("#add-username").send_keys("rhea")
            self.b.find("#add-display-name").send_keys("Rhea Two")
            self.b.find("#add-email").send_keys("rhea2@example.org", Keys.ENTER)
            self.assertRegex(self.b.wait_visible("#confirm-title").text,
                             r"^Re-use the deleted username rhea\?$")
            self.assertRegex(self.b.find("#confirm-text").text, r"deleted on \d{4}-\d\d-\d\d")
            self.assertEqual(self.b.find("#confirm-ok").text, "Re-use rhea")
        submit()
        self.close_dialog()
        self.assertIsNone(self.api_user("rhea"))
        # the form keeps what was typed; try again and agree
        for field in ("#add-username", "#add-display-name", "#add-email"):
            self.b.find(field).clear()
        submit()
        self.b.find("#confirm-ok").click()
        self.b.wait_visible("#add-results", timeout=60)
        self.assertIn("Created 1 of 1 users.", self.b.find("#add-results-summary").text)
        self.addCleanup(self.service.api, "DELETE", "/api/users/rhea")
        self.assertEqual(self.api_user("rhea")["display_name"], "Rhea Two")
        self.b.find("#add-done").click()


if __name__ == "__main__":
    unittest.main()
