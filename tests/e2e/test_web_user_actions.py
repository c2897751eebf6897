"""Actions on many users from the users table, in a real browser: users
picked across pages and searches or every user the filters match, each
action confirmed with the number of users, larger selections sent in
batches of 1,000, and the outcome per user with reset placeholders shown
once (Copy, Download)."""

import csv
import io
import time
import unittest

try:
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select
except ImportError:  # the tests skip: browser.available() says why
    pass

from harness import insert_users
from test_users_api import FIXED_DIGEST
from test_web_page import UNAVAILABLE, PageTestCase

LEAVERS = 1100  # more than one request of 1,000 takes


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class UserActionsPageTest(PageTestCase):
    # Each reset runs the stand-in at once: 1,100 of them stay quick.
    stand_in = {"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED_DIGEST}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rows = [(f"act-{i}", f"Act {i}", f"act{i}@example.org", '["acting"]') for i in range(1, 7)]
        rows += [(f"leaver-{i:04}", f"Leaver {i:04}", f"leaver{i:04}@example.org", '["leavers"]')
                 for i in range(1, LEAVERS + 1)]
        insert_users(cls.box, rows, FIXED_DIGEST, columns=("username", "displayname", "email", "groups"))

    def search(self, text, expected_count):
        field = self.b.find("#users-q")
        field.clear()
        field.send_keys(text, Keys.ENTER)
        self.b.wait_exact("#users-count", expected_count)

    def tick(self, username):
        self.b.find(f"#users-rows input[aria-label='Select {username}']").click()

    def choose(self, action, groups=None):
        Select(self.b.find("#users-action")).select_by_value(action)
        if groups is not None:
            field = self.b.wait_visible("#users-action-groups")
            field.clear()
            field.send_keys(groups)
        self.b.find("#users-apply").click()

    def confirm(self, title):
        self.b.wait_visible("#confirm")
        self.assertEqual(self.b.find("#confirm-title").text, title)
        text = self.b.find("#confirm-text").text
        self.b.find("#confirm-ok").click()
        return text

    def outcome(self):
        self.b.wait_visible("#users-results-rows tr", timeout=120)
        return [[c.text for c in r.find_elements("css selector", "td")]
                for r in self.b.find_all("#users-results-rows tr")]

    def disabled(self, *names):
        return [bool(self.api_user(name).get("disabled")) for name in names]

    def test_users_picked_across_searches_disabled_then_enabled(self):
        self.sign_in()
        self.search("act-", "Users 1\u20136 of 6")
        self.tick("act-1")
        self.tick("act-3")
        self.b.wait_exact("#users-selected", "2 users selected.")
        self.search("act-5", "Users 1\u20131 of 1")
        self.tick("act-5")
        self.b.wait_exact("#users-selected", "3 users selected (2 not on this page).")
        self.assertTrue(self.b.find("#users-select-page").is_selected())
        self.b.screenshot("users-selected")
        self.b.assert_accessible("the users list with users selected")
        self.b.driver.set_window_size(390, 844)
        self.assertLessEqual(self.sideways_overflow(), 0, "the selection scrolls sideways")
        self.b.assert_accessible("the users list with users selected, phone-sized")
        self.b.driver.set_window_size(1280, 900)

        self.choose("disable")
        self.b.wait_visible("#confirm")
        self.b.screenshot("users-action-confirm")
        self.b.assert_accessible("the users list asking before an action")
        text = self.confirm("Disable 3 users?")
        self.assertTrue(text.endswith("Selected: act-1, act-3, act-5."), text)
        self.assertEqual(self.outcome(), [["act-1", "disabled", "\u2014"], ["act-3", "disabled", "\u2014"],
                                          ["act-5", "disabled", "\u2014"]])
        self.assertEqual(self.b.find("#users-results-summary").text, "Of 3 users: 3 disabled.")
        self.assertEqual(self.b.find("#users-results-title").text, "Outcome of the action")
        self.notice("Of 3 users: 3 disabled.")
        self.assertEqual(self.disabled("act-1", "act-2", "act-3", "act-5"), [True, False, True, True])
        self.b.wait_exact("#users-selected", "No user selected.")
        self.b.wait(lambda: "Disabled" in self.b.find("#users-rows td[data-label=State]").text,
                    what="the table read again")
        self.b.assert_accessible("the outcome of an action")

        # Every user on the page, one of them already enabled.
        self.search("act-", "Users 1\u20136 of 6")
        self.b.find("#users-select-page").click()
        self.b.wait_exact("#users-selected", "6 users selected.")
        self.choose("enable")
        self.assertIn("Selected: act-1, act-2, act-3, act-4, act-5 and 1 more.", self.confirm("Enable 6 users?"))
        statuses = dict((row[0], row[1]) for row in self.outcome())
        self.assertEqual(statuses, {"act-1": "enabled", "act-2": "unchanged", "act-3": "enabled",
                                    "act-4": "unchanged", "act-5": "enabled", "act-6": "unchanged"})
        self.assertEqual(self.b.find("#users-results-summary").text, "Of 6 users: 3 enabled, 3 unchanged.")
        self.assertEqual(self.disabled("act-1", "act-3", "act-5"), [False, False, False])
        self.b.find("#users-done").click()
        self.b.wait(lambda: not self.b.find("#users-results").is_displayed(), what="the outcome to go")

    def test_groups_added_and_removed(self):
        self.sign_in()
        self.search("act-", "Users 1\u20136 of 6")
        self.tick("act-2")
        self.tick("act-4")
        self.choose("add_groups", "")
        self.assertIn("type the groups", self.notice("cannot be changed"))
        self.choose("add_groups", "team-x; bad,name")
        self.assertIn("may not hold", self.notice("cannot be changed"))
        self.choose("add_groups", "team-x; team-y; team-x")
        self.assertIn("Selected: act-2, act-4.", self.confirm("Add 2 users to groups team-x, team-y?"))
        self.assertEqual(self.outcome(), [["act-2", "groups changed", "\u2014"], ["act-4", "groups changed", "\u2014"]])
        self.assertEqual(self.api_user("act-4")["groups"], ["acting", "team-x", "team-y"])

        self.tick("act-4")
        self.choose("remove_groups", "team-x")
        self.confirm("Remove 1 user from group team-x?")
        self.assertEqual(self.outcome(), [["act-4", "groups changed", "\u2014"]])
        self.assertEqual(self.api_user("act-4")["groups"], ["acting", "team-y"])
        self.assertEqual(self.api_user("act-2")["groups"], ["acting", "team-x", "team-y"])

    def test_reset_placeholders_are_shown_once_with_copy_and_download(self):
        self.sign_in()
        self.search("act-6", "Users 1\u20131 of 1")
        self.tick("act-6")
        self.search("bob", "Users 1\u20131 of 1")
        self.tick("bob")
        self.choose("reset_password")
        self.confirm("Reset the passwords of 2 users?")
        rows = self.outcome()
        self.assertEqual([row[:2] for row in rows], [["act-6", "password reset"], ["bob", "password reset"]])
        passwords = {row[0]: row[2] for row in rows}
        self.assertTrue(all(len(p) == 16 for p in passwords.values()), passwords)
        self.assertEqual(self.b.find("#users-results-title").text, "Placeholder passwords")
        self.assertTrue(self.b.find("#users-results .warning").is_displayed())
        self.b.screenshot("users-action-results")
        self.b.assert_accessible("the placeholder passwords of a reset")

        copied = self.copied_with("#users-copy", "Copied the usernames and placeholder passwords")
        self.assertEqual(dict(list(csv.reader(io.StringIO(copied)))[1:]), passwords)

        self.assertEqual(self.download_csv("#users-download", "user-actions.csv"), [
            {"username": "act-6", "status": "password reset", "placeholder_password": passwords["act-6"]},
            {"username": "bob", "status": "password reset", "placeholder_password": passwords["bob"]}])
        self.notice("Saved user-actions.csv: keep it safe")

        # Gone once the view is left, and in no address or storage.
        state = self.b.script("return [location.href, JSON.stringify(sessionStorage), JSON.stringify(localStorage)]")
        self.assertFalse([s for s in state for p in passwords.values() if p in s])
        self.go("#/groups")
        self.b.wait_text("#groups-count", "Groups 1\u2013")
        self.go("#/users")
        self.b.wait_text("#users-count", "Users 1\u2013")
        page = self.b.script("return document.body.innerText + document.body.innerHTML")
        self.assertFalse([p for p in passwords.values() if p in page])
        self.assertFalse(self.b.find("#users-results").is_displayed())

    def test_delete_asks_first(self):
        self.create({"username": "act-gone", "display_name": "Gone", "email": "gone@example.org"})
        self.sign_in()
        self.search("act-gone", "Users 1\u20131 of 1")
        self.tick("act-gone")
        self.choose("delete")
        self.b.wait_visible("#confirm")
        self.assertEqual(self.b.find("#confirm-ok").text, "Delete 1 user")
        self.assertIn("This cannot be undone.", self.b.find("#confirm-text").text)
        self.close_dialog()
        self.assertIsNotNone(self.api_user("act-gone"))
        self.b.find("#users-apply").click()
        self.confirm("Delete 1 user?")
        self.assertEqual(self.outcome(), [["act-gone", "deleted", "\u2014"]])
        self.assertIsNone(self.api_user("act-gone"))
        self.b.wait_text("#users-rows td.empty", "No user matches")

    def test_every_matching_user_selected_and_reset_in_batches_of_1000(self):
        self.sign_in()
        self.go("#/users?group=leavers")
        self.b.wait_exact("#users-count", f"Users 1\u201350 of {LEAVERS:,}")
        self.b.find("#users-select-all").click()
        self.b.wait_exact("#users-selected", f"{LEAVERS:,} users selected ({LEAVERS - 50:,} not on this page).")
        self.notice(f"Selected all {LEAVERS:,} users that match.")
        listed = self.b.script("""return performance.getEntriesByType('resource').map(e => e.name)
            .filter(n => n.includes('limit=1000'))""")
        self.assertEqual(len(listed), 2, listed)  # the matching users, a page of 1,000 at a time

        self.b.script("performance.clearResourceTimings()")
        self.choose("reset_password")
        started = time.monotonic()
        self.confirm(f"Reset the passwords of {LEAVERS:,} users?")
        self.b.wait_visible("#users-progress-bar")
        self.b.assert_accessible("an action in progress")
        self.b.wait_visible("#users-results-rows tr", timeout=240)
        took = time.monotonic() - started
        print(f"FIGURES reset of {LEAVERS} users from the page: {took:.1f} s")
        self.assertEqual(self.b.find("#users-results-summary").text,
                         f"Of {LEAVERS:,} users: {LEAVERS:,} password reset.")
        rows = self.b.find_all("#users-results-rows tr")
        self.assertEqual(len(rows), LEAVERS)
        sent = self.b.script("""return performance.getEntriesByType('resource').map(e => e.name)
            .filter(n => n.endsWith('/api/users/actions'))""")
        self.assertEqual(len(sent), 2, sent)  # 1,000 and 100
        resets = self.box.query("SELECT COUNT(DISTINCT username) FROM audit_log WHERE action = 'password-reset' "
                                "AND success = 1 AND username LIKE 'leaver-%'")
        self.assertEqual(resets, [(LEAVERS,)])
        self.b.wait_exact("#users-selected", "No user selected.")


if __name__ == "__main__":
    unittest.main()
