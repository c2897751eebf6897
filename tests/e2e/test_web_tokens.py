"""The web page's Tokens view in a real browser against the real binary:
the administrators listed (the tab's own marked, bootstrap_admin revoked on
the host only), a new token shown once with Copy and working at once, the
server's refusals of a name next to the field, revoking after a
confirmation that names the token, and revoking the tab's own token, which
warns first and signs the tab out. axe-core checks every screen."""

import json
import unittest

try:
    from selenium.webdriver.common.keys import Keys
except ImportError:  # the tests skip: browser.available() says why
    pass

from test_tokens import TOKEN
from test_web_page import UNAVAILABLE, PageTestCase


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class TokensPageTest(PageTestCase):
    def api_token(self, name):
        resp = self.service.api("POST", "/api/tokens", json.dumps({"name": name}))
        self.assertEqual(resp.status, 201, resp)
        self.addCleanup(self.service.api, "DELETE", f"/api/tokens/{name}")
        return json.loads(resp.body)["token"]

    def rows(self):
        return {row.find_element("css selector", "td[data-label=Name] .token-name").text: row
                for row in self.b.find_all("#tokens-rows tr")}

    def open_tokens(self, token=None):
        self.sign_in("#/tokens", token=token)
        self.b.wait_text("#tokens-count", "administrator token")

    def test_create_shows_the_token_once_and_it_works(self):
        self.open_tokens()
        rows = self.rows()
        self.assertEqual(list(rows), ["bootstrap_admin"])
        self.assertIn("this tab", rows["bootstrap_admin"].text)
        self.assertIn("quorvane token revoke bootstrap_admin", rows["bootstrap_admin"].text)
        self.assertEqual(rows["bootstrap_admin"].find_elements("css selector", "button"), [])
        self.b.assert_accessible("the tokens")

        self.b.find("#tokens-name").send_keys("page-made", Keys.ENTER)
        shown = self.b.wait_visible("#tokens-created-token").text
        self.addCleanup(self.service.api, "DELETE", "/api/tokens/page-made")
        self.assertRegex(shown, TOKEN)
        self.notice("Created token page-made")
        self.assertEqual(self.b.find("#tokens-created-name").text, "page-made")
        self.b.wait_focus("tokens-copy")
        self.b.wait(lambda: "page-made" in self.rows(), what="the new token in the list")
        self.assertEqual(self.rows()["page-made"].find_element("css selector", "td[data-label=\"Last used\"]").text,
                         "never")
        self.b.screenshot("tokens-created")
        self.b.assert_accessible("the tokens with a new token shown")

        # Copy gives exactly the token, which is an administrator at once.
        copied = self.copied_with("#tokens-copy", "Copied the token")
        self.assertEqual(copied, shown)
        self.assertEqual(self.service.request("GET", "/api/sync", token=shown).status, 200)

        # Shown once: in no address or storage, and gone once the view is left.
        state = self.b.script("return [location.href, JSON.stringify(sessionStorage), JSON.stringify(localStorage)]")
        self.assertFalse([s for s in state if shown in s])
        self.go("#/users")
        self.b.wait_text("#users-count", "of")
        self.go("#/tokens")
        self.b.wait(lambda: "page-made" in self.rows(), what="the list again")
        self.assertFalse(self.b.find("#tokens-created").is_displayed())
        self.assertNotIn(shown, self.b.script("return document.body.innerHTML"))
        self.b.screenshot("tokens")

    def test_the_servers_refusals_show_next_to_the_name(self):
        self.api_token("taken")
        self.open_tokens()
        cases = [
            ("has space", 'invalid name "has space": use 1 to 64 of the characters A-Z a-z 0-9 . _ -'),
            ("bootstrap_admin", "the name bootstrap_admin belongs to the session secret"),
            ("taken", "a token named taken already exists"),
        ]
        field = self.b.find("#tokens-name")
        for name, message in cases:
            field.clear()
            field.send_keys(name, Keys.ENTER)
            error = self.b.wait_text("#tokens-name-error", message)
            self.assertEqual(error.text, f"The server refused this name: {message}.")
            self.assertEqual(field.get_attribute("aria-invalid"), "true")
            self.assertIn("tokens-name-error", field.get_attribute("aria-describedby"))
            self.b.wait_focus("tokens-name")
        self.b.assert_accessible("the tokens with a refused name")
        self.b.screenshot("tokens-refused")
        field.send_keys("x")
        self.b.wait(lambda: not self.b.find("#tokens-name-error").is_displayed(), what="the error to go")
        self.assertIsNone(field.get_attribute("aria-invalid"))
        field.clear()
        self.b.find("#tokens-create-button").click()
        self.b.wait_text("#tokens-name-error", "Enter a name")
        self.assertEqual(sorted(self.rows()), ["bootstrap_admin", "taken"])
        self.assertFalse(self.b.find("#tokens-created").is_displayed())

    def test_revoke_asks_with_the_name_then_the_token_is_refused(self):
        token = self.api_token("leaver")
        self.open_tokens()
        self.b.wait(lambda: "leaver" in self.rows(), what="the token")
        self.b.find("button[aria-label='Revoke token leaver']").click()
        self.b.wait_visible("#confirm")
        self.assertEqual(self.b.find("#confirm-title").text, "Revoke token leaver?")
        self.assertEqual(self.b.find("#confirm-ok").text, "Revoke leaver")
        self.assertNotIn("signed in with", self.b.find("#confirm-text").text)
        self.assertEqual(self.b.script("return document.activeElement.id"), "confirm-cancel")
        self.b.assert_accessible("the confirmation of a revocation")
        self.b.screenshot("tokens-revoke-confirm")
        self.close_dialog()
        self.assertEqual(self.service.request("GET", "/api/sync", token=token).status, 200)

        self.b.find("button[aria-label='Revoke token leaver']").click()
        self.b.wait_visible("#confirm-ok").click()
        self.notice("Token leaver revoked")
        self.b.wait(lambda: "leaver" not in self.rows(), what="the token to leave the list")
        self.assertEqual(self.service.request("GET", "/api/sync", token=token).status, 401)
        audit = self.box.query("SELECT actor, success, detail FROM audit_log WHERE action = 'token-revoke'")
        self.assertIn(("bootstrap_admin", 1, 'token "leaver" revoked'), audit)

    def test_revoking_the_tabs_own_token_warns_then_signs_out(self):
        own = self.api_token("my-own")
        self.open_tokens(token=own)
        rows = self.rows()
        self.assertIn("this tab", rows["my-own"].text)
        self.assertNotIn("this tab", rows["bootstrap_admin"].text)
        self.b.find("button[aria-label='Revoke token my-own']").click()
        text = self.b.wait_visible("#confirm-text").text
        self.assertIn("This is the token this tab signed in with", text)
        self.b.assert_accessible("the confirmation of revoking the tab's own token")
        self.b.find("#confirm-ok").click()
        error = self.b.wait_text("#sign-in-error", "refused the token")
        self.assertIn("it may have been revoked", error.text)
        self.assertIsNone(self.b.script("return sessionStorage.getItem('quorvane.token')"))
        self.assertEqual(self.service.request("GET", "/api/sync", token=own).status, 401)
        self.assertEqual(self.b.find("#tokens-rows").text, "")

    def test_phone_sized_screen(self):
        self.api_token("phone")
        self.open_tokens()
        self.b.driver.set_window_size(390, 844)
        self.b.wait(lambda: "phone" in self.rows(), what="the tokens")
        self.assertLessEqual(self.sideways_overflow(), 0, "the tokens scroll sideways")
        self.b.assert_accessible("the tokens on a phone-sized screen")
        self.b.full_page_screenshot("tokens-phone", width=390, max_height=1300)


if __name__ == "__main__":
    unittest.main()
