"""The user page's second-factor panel in a real browser: the state read from
Authelia's storage, and the reset and unlock buttons, each asking first with
the user's name."""

import unittest

from authelia_storage import Storage, config_section
from browser import Browser
from harness import Sandbox, authelia_config
from test_web_page import STAND_IN, UNAVAILABLE, USERS, PageTestCase


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class SecondFactorsPageTest(PageTestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox(users=USERS, watch=True)
        try:
            cls.storage = Storage(cls.box.path("authelia.sqlite3"))
            cls.box.write("configuration.yml", authelia_config(
                users_path=cls.box.users_path, watch=True,
                extra=config_section(cls.box.path("authelia.sqlite3"))))
            cls.service = cls.box.start(env=STAND_IN)
            cls.base = f"http://{cls.service.address}"
            cls.routes = {}
            cls.browser = Browser()
        except BaseException:
            cls.box.close()
            raise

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


if __name__ == "__main__":
    unittest.main()
