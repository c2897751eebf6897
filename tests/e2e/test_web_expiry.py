"""Account expiry on the web page, in a real browser against the real binary:
the date in the users list and the "expiring within" filter, setting and
clearing it on the user's page (a local date and time sent with the
browser's offset, the server's refusal under the field), the expiry column
of the add-users CSV and the one-user form, and a user the service disabled
at its expiry. The browser's time zone is set for each test (Chromium's
time zone override), so the offsets are known; axe-core checks each screen."""

import json
import unittest
from datetime import datetime, timedelta, timezone

try:
    from selenium.webdriver.common.keys import Keys
except ImportError:  # the tests skip: browser.available() says why
    pass

from test_web_page import UNAVAILABLE, PageTestCase


def rfc3339(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def from_now(**delta):
    return (datetime.now(timezone.utc) + timedelta(**delta)).replace(microsecond=0)


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class ExpiryPageTest(PageTestCase):
    def setUp(self):
        super().setUp()
        self.zone("Europe/Paris")

    def zone(self, name):
        self.b.driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": name})
        self.addCleanup(self.b.driver.execute_cdp_cmd, "Emulation.setTimezoneOverride", {"timezoneId": ""})

    def user(self, username, **fields):
        created = self.create({"username": username, "display_name": username.title(),
                               "email": f"{username}@example.org", **fields})
        self.assertEqual(created[0]["status"], "created", created)
        self.delete_later(username)

    def set_local(self, css, value):
        self.b.script("const f = document.querySelector(arguments[0]); f.value = arguments[1];"
                      "f.dispatchEvent(new Event('input', {bubbles: true}))", css, value)

    def test_local_times_go_to_the_server_with_the_browsers_offset(self):
        """The page's conversions, run in the browser on a table of times in
        three time zones (whole, half-hour and negative offsets, a summer
        time change)."""
        # (the field's value, the text sent, the field's value for that text)
        cases = {
            "Europe/Paris": [("2027-03-31T18:00", "2027-03-31T18:00:00+02:00", "2027-03-31T18:00"),
                             ("2027-01-15T09:30", "2027-01-15T09:30:00+01:00", "2027-01-15T09:30"),
                             # 02:30 does not exist on the day clocks go forward: 03:30 is meant
                             ("2027-03-28T02:30", "2027-03-28T03:30:00+02:00", "2027-03-28T03:30"),
                             ("2027-10-31T12:00:05", "2027-10-31T12:00:05+01:00", "2027-10-31T12:00"),
                             ("2027-02-31T10:00", None, None), ("2027-03-31", None, None), ("", None, None),
                             ("tomorrow", None, None)],
            "Asia/Kolkata": [("2027-06-01T00:15", "2027-06-01T00:15:00+05:30", "2027-06-01T00:15")],
            "America/St_Johns": [("2027-12-24T23:59", "2027-12-24T23:59:00-03:30", "2027-12-24T23:59"),
                                 ("2027-07-01T08:00", "2027-07-01T08:00:00-02:30", "2027-07-01T08:00")],
        }
        self.sign_in()
        for zone, table in cases.items():
            self.zone(zone)
            got = self.b.driver.execute_async_script("""
                const [values, done] = arguments;
                import('./js/expiry.js').then(m => done(values.map(v => {
                  const sent = m.rfc3339FromLocalInput(v);
                  return [sent, sent && m.localInputValue(sent)];
                })));""", [value for value, _, _ in table])
            self.assertEqual(got, [[sent, back] for _, sent, back in table], zone)

    def test_the_list_shows_the_expiry_and_filters_those_expiring_soon(self):
        soon, later = from_now(days=3), from_now(days=40)
        self.user("exp-soon", expires_at=rfc3339(soon))
        self.user("exp-later", expires_at=rfc3339(later))
        self.user("exp-none")
        self.sign_in()
        self.b.find("#users-q").send_keys("exp-", Keys.ENTER)
        self.b.wait_exact("#users-count", "Users 1\u20133 of 3")
        shown = {row.find_element("css selector", "td[data-label=Username]").text:
                 row.find_element("css selector", "td[data-label=Expires]").text
                 for row in self.b.find_all("#users-rows tr")}
        local = self.b.driver.execute_async_script("""
            const [values, done] = arguments;
            import('./js/expiry.js').then(m => done(values.map(v => m.expiryText(v))));""",
            [rfc3339(soon), rfc3339(later)])
        self.assertEqual(shown, {"exp-later": local[1], "exp-none": "", "exp-soon": local[0]})
        self.assertIn(str(soon.year), local[0])
        self.b.assert_accessible("the users list with expiry dates")

        field = self.b.find("#users-expiring")
        field.send_keys("7", Keys.ENTER)
        self.b.wait_exact("#users-count", "Users 1\u20131 of 1")
        self.assertEqual(self.texts("#users-rows td[data-label=Username] a"), ["exp-soon"])
        self.b.screenshot("users-expiring")
        self.b.script("window.__asked = []; const f = window.fetch;"
                      "window.fetch = (url, o) => { window.__asked.push(String(url)); return f(url, o); }")
        field.clear()
        field.send_keys("60", Keys.ENTER)
        self.b.wait_exact("#users-count", "Users 1\u20132 of 2")
        self.assertIn("expiring_within_days=60", " ".join(self.b.script("return window.__asked")))
        self.b.find("#users-clear").click()
        self.b.wait(lambda: self.b.find("#users-expiring").get_attribute("value") == "", what="the filter to clear")

    def test_set_and_clear_the_expiry_on_the_users_page(self):
        self.user("exp-page")
        self.sign_in()
        self.open_user("exp-page")
        self.assertEqual(self.b.find("#user-expiry").text,
                         "No expiry date: the account stays until someone disables it.")
        self.assertFalse(self.b.find("#user-expiry-clear").is_enabled())
        self.assertIn("Europe/Paris", self.b.find("#user-expires-help").text)

        year = datetime.now().year + 1
        self.set_local("#user-expires", f"{year}-07-14T18:30")
        self.b.find("#user-expiry-set").click()
        self.notice("exp-page is disabled at")
        # 18:30 in Paris in summer is 16:30 UTC.
        self.assertEqual(self.api_user("exp-page")["expires_at"], f"{year}-07-14T16:30:00Z")
        self.b.wait_text("#user-expiry", "The service disables this account at")
        self.assertEqual(self.b.find("#user-expires").get_attribute("value"), f"{year}-07-14T18:30")
        self.assertTrue(self.b.find("#user-expiry-clear").is_enabled())
        self.b.assert_accessible("a user's page with an expiry date")
        self.b.screenshot("user-expiry")

        # A moment already past: the server's refusal under the field, nothing changed.
        self.set_local("#user-expires", "2020-01-01T00:00")
        self.b.find("#user-expiry-set").click()
        error = self.b.wait_visible("#user-expires-error").text
        self.assertEqual(error, 'The server refused this: Invalid member "expires_at": must be in the future.')
        self.assertEqual(self.b.find("#user-expires").get_attribute("aria-invalid"), "true")
        self.b.wait_focus("user-expires")
        self.assertEqual(self.api_user("exp-page")["expires_at"], f"{year}-07-14T16:30:00Z")
        self.b.assert_accessible("a user's page with a refused expiry")
        self.set_local("#user-expires", "")
        self.b.wait(lambda: not self.b.find("#user-expires-error").is_displayed(), what="the error to go")
        self.b.find("#user-expiry-set").click()
        self.b.wait_text("#user-expires-error", "Pick the date and time")

        self.b.find("#user-expiry-clear").click()
        self.notice("Cleared the expiry date of exp-page")
        self.assertNotIn("expires_at", self.api_user("exp-page"))
        self.b.wait_text("#user-expiry", "No expiry date")
        self.assertEqual(self.b.find("#user-expires").get_attribute("value"), "")
        changes = [json.loads(c) for (c,) in self.box.query(
            "SELECT changes FROM audit_log WHERE username = 'exp-page' AND action = 'update' AND success "
            "ORDER BY id")]
        self.assertEqual([c["expires_at"]["new"] for c in changes if "expires_at" in c],
                         [f"{year}-07-14T16:30:00Z", None])

    def test_a_user_the_service_disabled_at_its_expiry(self):
        self.user("exp-due", expires_at=rfc3339(from_now(seconds=3)))
        self.service.wait_for(lambda: (self.api_user("exp-due") or {}).get("disabled"), timeout=30,
                              what="the expiry to disable the user")
        self.sign_in()
        self.open_user("exp-due")
        text = self.b.find("#user-expiry").text
        self.assertTrue(text.startswith("Expiry date ") and text.endswith("(passed); the account is disabled."), text)
        self.go("#/users")
        self.b.find("#users-q").send_keys("exp-due", Keys.ENTER)
        self.b.wait_exact("#users-count", "Users 1\u20131 of 1")
        self.assertTrue(self.b.find("#users-rows td[data-label=Expires]").text.endswith("(passed)"))

    def test_add_users_with_an_expiry_by_csv_and_by_the_form(self):
        self.delete_later("exp-csv-%")
        self.delete_later("exp-form-%")
        year = datetime.now().year + 1
        rows = ["username,display_name,email,groups,expires_at",
                f"exp-csv-1,One,one@example.org,,{year}-03-31T18:00:00+02:00",
                "exp-csv-2,Two,two@example.org,staff,",
                "exp-csv-3,Three,three@example.org,,2020-01-01T00:00:00Z",
                "exp-csv-4,Four,four@example.org,,next week",
                "exp-csv-5,Five,five@example.org,,2027-01-01T00:00:00Z,extra"]
        self.sign_in("#/add")
        self.b.wait_visible("#add-csv-text")
        self.b.script("document.getElementById('add-csv-text').value = arguments[0]", "\n".join(rows))
        self.b.find("#add-csv button[type=submit]").click()
        self.b.wait_text("#add-preview-summary", "2 of 5 users ready")
        checks = {row.find_element("css selector", "td[data-label=Username]").text:
                  row.find_element("css selector", "td[data-label=Check]").text
                  for row in self.b.find_all("#add-preview-rows tr")}
        self.assertEqual(checks["exp-csv-1"], "ready")
        self.assertEqual(checks["exp-csv-2"], "ready")
        self.assertIn("expires_at: must be in the future", checks["exp-csv-3"])
        self.assertIn("expires_at: must be an RFC 3339 date-time", checks["exp-csv-4"])
        self.assertEqual(checks["exp-csv-5"],
                         "expected 3 to 5 fields (username,display_name,email,groups,expires_at), found 6")
        self.assertTrue(self.b.find("#add-preview-expires").is_displayed())
        self.b.assert_accessible("the preview of a CSV with expiry dates")
        self.b.find("#add-send").click()
        self.b.wait_visible("#add-results", timeout=60)
        self.assertEqual(self.api_user("exp-csv-1")["expires_at"], f"{year}-03-31T16:00:00Z")
        self.assertNotIn("expires_at", self.api_user("exp-csv-2"))
        self.b.find("#add-done").click()

        # The one-user form: a local time, and a time past that the server refuses.
        self.b.wait_visible("#add-username")
        for css, value in (("#add-username", "exp-form-1"), ("#add-display-name", "Form"),
                           ("#add-email", "form@example.org")):
            self.b.find(css).send_keys(value)
        self.set_local("#add-expires", "2020-06-01T12:00")
        self.b.find("#add-one button[type=submit]").click()
        self.b.wait_text("#add-one-error", "expires_at: must be in the future")
        self.assertIsNone(self.api_user("exp-form-1"))
        self.b.assert_accessible("the one-user form with a refused expiry")
        self.set_local("#add-expires", f"{year}-12-01T08:15")
        self.b.find("#add-one button[type=submit]").click()
        self.b.wait_visible("#add-results", timeout=60)
        self.assertEqual(self.api_user("exp-form-1")["expires_at"], f"{year}-12-01T07:15:00Z")


if __name__ == "__main__":
    unittest.main()
