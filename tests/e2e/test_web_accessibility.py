"""axe-core's accessibility rules on every screen of the web page, in a real
browser: signed out and refused, the users list (wide and phone-sized), one
user with attributes, a reset password and each confirmation open, adding
users by form and by CSV with its preview and results, the groups, the audit
trail, and the notices. Each check fails listing every violation
(`Browser.assert_accessible`)."""

import json
import unittest

try:
    from selenium.webdriver.common.keys import Keys
except ImportError:  # the tests skip: browser.available() says why
    pass

from test_web_page import UNAVAILABLE, PageTestCase


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class AccessibilityTest(PageTestCase):
    def check(self, screen):
        self.b.assert_accessible(screen)

    def test_the_checker_finds_a_violation(self):
        # The check itself: an unlabelled field and an image without text fail.
        self.sign_in()
        self.b.script("""const form = document.getElementById('users-filter');
            form.append(Object.assign(document.createElement('input'), {id: 'axe-probe', type: 'text'}));
            form.append(Object.assign(document.createElement('img'), {id: 'axe-probe-img', src: 'icon.svg'}));""")
        try:
            with self.assertRaises(AssertionError) as raised:
                self.check("a page with an unlabelled field")
            message = str(raised.exception)
            self.assertIn("label (critical)", message)
            self.assertIn("at #axe-probe:", message)
            self.assertIn("image-alt (critical)", message)
            self.assertIn("at #axe-probe-img:", message)
        finally:
            self.b.script("document.getElementById('axe-probe').remove();"
                          "document.getElementById('axe-probe-img').remove()")

    def test_sign_in(self):
        self.open_signed_out()
        self.check("the sign-in screen")
        self.b.find("#token").send_keys("not-the-token", Keys.ENTER)
        self.b.wait_text("#sign-in-error", "refused")
        self.check("the sign-in screen with the token refused")
        self.b.find("#token").clear()
        self.b.find("#sign-in-form button[type=submit]").click()
        self.b.wait_text("#sign-in-error", "Enter your administrator token")
        self.check("the sign-in screen with no token")

    def test_users_list_wide_and_phone_sized(self):
        self.sign_in()
        self.b.wait(lambda: len(self.b.find_all("#users-rows tr td a")) >= 2, what="the users")
        self.check("the users list")
        self.b.find("#users-q").send_keys("nobody-matches-this", Keys.ENTER)
        self.b.wait_text("#users-rows td.empty", "No user matches")
        self.check("the users list with no match")
        self.b.find("#users-clear").click()
        self.b.wait(lambda: len(self.b.find_all("#users-rows tr td a")) >= 2, what="the users")
        self.b.driver.set_window_size(390, 844)
        self.check("the users list on a phone-sized screen")

    def test_one_user_with_attributes_a_reset_and_each_confirmation(self):
        created = self.create({"username": "axe-user", "display_name": "Axe User", "email": "axe@example.org",
                               "groups": ["axe-group"],
                               "attributes": {"given_name": "Axe", "address": {"locality": "Paris"}}})
        self.assertEqual(created[0]["status"], "created", created)
        self.delete_later("axe-user")
        self.sign_in()
        self.open_user("axe-user")
        self.b.wait_visible("#user-attributes")
        self.check("a user's page")
        self.b.driver.set_window_size(390, 844)
        self.check("a user's page on a phone-sized screen")
        self.b.driver.set_window_size(1280, 900)

        for button, title in (("#user-delete", "Delete user axe-user?"),
                              ("#user-reset", "Reset the password of axe-user?"),
                              ("#user-factors-reset", "axe-user")):
            self.b.wait_visible(button).click()
            self.b.wait_text("#confirm-title", title)
            self.check(f"the confirmation of {button}")
            self.close_dialog()

        self.b.find("#user-reset").click()
        self.b.wait_visible("#confirm-ok").click()
        self.b.wait_visible("#user-reset-password")
        self.notice("Reset the password of axe-user")
        self.check("a user's page with a new placeholder password and a notice")

        field = self.b.find("#user-email")
        field.clear()
        field.send_keys("no-at-sign", Keys.ENTER)
        self.notice("Enter an e-mail address")
        self.check("a user's page with an error notice")

        self.go("#/user/no-such-user")
        self.b.wait_text("#user-missing", "There is no user no-such-user")
        self.check("the page of a user that does not exist")

    def test_add_users_by_form_and_by_csv_with_preview_and_results(self):
        self.delete_later("axe-new-%")
        self.sign_in("#/add")
        self.b.wait_visible("#add-username")
        self.check("the add users screen")
        self.b.find("#add-one button[type=submit]").click()
        self.b.wait_text("#add-one-error", "username is empty")
        self.check("the one-user form with an error")

        rows = ["username,display_name,email,groups", "axe-new-1,New One,new1@example.org,axe",
                "axe-new-2,,new2@example.org,", "alice,Alice Again,alice@example.org,"]
        self.b.script("document.getElementById('add-csv-text').value = arguments[0]", "\n".join(rows))
        self.b.find("#add-csv button[type=submit]").click()
        self.b.wait_text("#add-preview-summary", "1 of 3 users ready")
        self.check("the preview of a CSV with flagged lines")

        self.b.find("#add-send").click()
        self.b.wait_visible("#add-results", timeout=120)
        self.b.wait_text("#add-results-summary", "Created 1 of 1 users.")
        self.check("the results of a creation")
        self.b.driver.set_window_size(390, 844)
        self.check("the results of a creation on a phone-sized screen")

    def test_groups(self):
        self.sign_in("#/groups")
        self.b.wait_text("#groups-count", "Groups 1\u2013")
        self.check("the groups")
        self.b.driver.set_window_size(390, 844)
        self.check("the groups on a phone-sized screen")
        # A group's page, its dialogs and the rest: test_web_groups.py.

    def test_audit_trail(self):
        resp = self.service.api("PATCH", "/api/users/bob", json.dumps({"display_name": "Bob Audited"}))
        self.assertEqual(resp.status, 200, resp)
        self.addCleanup(self.service.api, "PATCH", "/api/users/bob", json.dumps({"display_name": "Bob"}))
        self.sign_in("#/audit")
        self.b.wait(lambda: len(self.b.find_all("#audit-rows tr td[data-label=Action]")) >= 1, what="audit rows")
        self.check("the audit trail")
        self.b.driver.set_window_size(390, 844)
        self.check("the audit trail on a phone-sized screen")

    def test_signed_out_notice(self):
        self.sign_in()
        self.b.find("#sign-out").click()
        self.notice("Signed out")
        self.b.wait_visible("#token")
        self.check("the sign-in screen after signing out, with its notice")


if __name__ == "__main__":
    unittest.main()
