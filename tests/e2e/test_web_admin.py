"""The web page's exports, the audit trail's filters and details, and the
small things: a success notice goes with its view, "no sync yet" is neutral,
the status bar sits in a landmark."""

import csv
import io
import json
import unittest

import browser
from test_web_page import PageTestCase

UNAVAILABLE = browser.available()

# Keeps what the page saves instead of letting the browser download it: the
# Blob's text, and no click on the download link.
CAPTURE_DOWNLOADS = """
window.__saved = [];
URL.createObjectURL = (blob) => {
  blob.arrayBuffer().then((buffer) => {
    const bytes = new Uint8Array(buffer);
    const bom = bytes[0] === 0xEF && bytes[1] === 0xBB && bytes[2] === 0xBF;
    window.__saved.push({ bom, text: new TextDecoder().decode(bytes) });  // the decoder drops the mark
  });
  return 'blob:kept';
};
URL.revokeObjectURL = () => {};
const click = HTMLAnchorElement.prototype.click;
HTMLAnchorElement.prototype.click = function () { if (!this.download) click.call(this); };
"""


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class WebAdminTest(PageTestCase):
    def saved(self):
        self.b.wait(lambda: self.b.script("return window.__saved.length") > 0, what="a saved file")
        return self.b.script("return window.__saved.pop()")

    def test_users_export_saves_every_user_the_filters_match(self):
        self.sign_in()
        self.b.script(CAPTURE_DOWNLOADS)
        self.b.find("#users-q").send_keys("ALICE")
        self.b.find("#users-export").click()
        saved = self.saved()
        self.assertTrue(saved["bom"], saved["text"][:20])
        rows = list(csv.reader(io.StringIO(saved["text"], newline="")))
        self.assertEqual(rows[0][:4], ["username", "display_name", "email", "groups"])
        self.assertEqual([row[0] for row in rows[1:]], ["alice"])
        self.notice("Saved users.csv")
        # A success notice goes when the view changes.
        self.go("#/audit")
        self.b.wait(lambda: not self.b.find("#notice").is_displayed(), what="the notice to go")

    def test_audit_filters_show_what_each_change_did_and_export(self):
        resp = self.service.api("PATCH", "/api/users/alice",
                                json.dumps({"display_name": "Alice W.", "add_groups": ["web-ops"]}))
        self.assertEqual(resp.status, 200, resp)
        self.addCleanup(lambda: self.service.api(
            "PATCH", "/api/users/alice",
            json.dumps({"display_name": "Alice Example", "remove_groups": ["web-ops"]})))
        self.sign_in("#/audit")
        self.b.wait_visible("#audit-actor")
        self.b.find("#audit-actor").send_keys("bootstrap_admin")
        self.b.script("document.getElementById('audit-action').value = 'update'")
        self.b.find("#audit-user").send_keys("alice")
        self.b.find("#audit-filter button[type=submit]").click()
        self.b.wait_text("#audit-rows td[data-label=Detail]", "\u201cAlice W.\u201d")
        detail = self.b.find("#audit-rows td[data-label=Detail]").text
        self.assertIn("groups: +web-ops", detail)
        self.assertIn("display_name: \u201cAlice Example\u201d \u2192 \u201cAlice W.\u201d", detail)
        # The short columns keep to one line.
        self.assertEqual(self.b.script(
            "return getComputedStyle(document.querySelector('#audit-rows td[data-label=Who]')).whiteSpace"),
            "nowrap")
        self.b.script(CAPTURE_DOWNLOADS)
        self.b.find("#audit-export").click()
        saved = self.saved()
        self.assertTrue(saved["bom"])
        rows = list(csv.reader(io.StringIO(saved["text"], newline="")))
        self.assertEqual(rows[0], ["time", "actor", "action", "username", "success", "detail", "changes"])
        self.assertEqual({(row[1], row[2], row[3]) for row in rows[1:]},
                         {("bootstrap_admin", "update", "alice")})
        self.assertEqual(json.loads(rows[1][6])["groups"], {"added": ["web-ops"], "removed": []})

    def test_no_sync_yet_is_neutral_and_the_status_bar_is_in_a_landmark(self):
        self.sign_in()
        described = self.b.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "import('/admin/js/sync_state.js').then((m) => done(m.describeSync("
            "{last_attempt: null, changes_waiting: 0})));")
        self.assertEqual(described, {"text": "no sync yet", "failed": False, "neutral": True})
        self.assertTrue(self.b.script(
            "return document.getElementById('sync-state').closest('section[aria-label]') !== null"
            " && document.getElementById('notice').closest('section[aria-label]') !== null"))


if __name__ == "__main__":
    unittest.main()
