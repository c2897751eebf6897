"""A user's Authelia 4.39 attributes edited on the web page, in a real browser
against the real binary with extra attributes declared in Authelia's
configuration: the fields filled from the user, the whole set saved (an
emptied field removes its attribute, all empty clears them), the server's
refusals shown under the field they name, Cancel, and axe-core on each
screen."""

import json
import unittest

try:
    from selenium.webdriver.common.keys import Keys
except ImportError:  # the tests skip: browser.available() says why
    pass

from test_attributes import EXTRA_DECLARATIONS, USERS_439
from test_web_page import UNAVAILABLE, PageTestCase

JOHN = {
    "given_name": "John", "middle_name": "Q.", "family_name": "Doe", "nickname": "johnny", "gender": "male",
    "birthdate": "1990-05-17", "website": "https://john.example.com",
    "profile": "https://john.example.com/profile", "picture": "https://john.example.com/picture.png",
    "zoneinfo": "Europe/Paris", "locale": "en-US", "phone_number": "+1 (604) 555-1234",
    "phone_extension": "5678",
    "address": {"street_address": "123 Main St\nApt 4", "locality": "Springfield", "region": "IL",
                "postal_code": "62701", "country": "US"},
    "extra": {"employee_id": "E-1001", "level": 7, "contractor": False, "badges": ["red", "blue"],
              "shifts": [1, 0, 3], "flags": [True, False], "score": 0, "empty_list": []},
}


def field_id(key):
    return "user-attr-" + key.replace(".", "-").replace("_", "-")


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class AttributesPageTest(PageTestCase):
    users = USERS_439

    @classmethod
    def prepare(cls, box):
        box.write("configuration.yml", box.read("configuration.yml") + EXTRA_DECLARATIONS)

    def user_with(self, username, attributes):
        """A user of the test's own with these attributes, gone afterwards."""
        created = self.create({"username": username, "display_name": username.title(),
                               "email": f"{username}@example.org", "attributes": attributes})
        self.assertEqual(created[0]["status"], "created", created)
        self.addCleanup(self.service.api, "DELETE", f"/api/users/{username}")

    def attributes(self, username):
        return self.api_user(username).get("attributes", {})

    def edit(self, username):
        self.sign_in()
        self.open_user(username)
        self.b.find("#user-attributes-edit").click()
        self.b.wait_visible("#user-attributes-editor")
        self.b.wait_focus("user-attributes-editor-title")

    def field(self, key):
        return self.b.find("#" + field_id(key))

    def set_field(self, key, value):
        field = self.field(key)
        field.clear()
        if value:
            self.b.script("arguments[0].value = arguments[1];"
                          "arguments[0].dispatchEvent(new Event('input', {bubbles: true}))", field, value)

    def save(self):
        self.b.find("#user-attributes-form button[type=submit]").click()

    def field_error(self, key):
        return self.b.wait_visible(f"#{field_id(key)}-error").text

    def test_the_fields_hold_the_users_attributes_and_save_the_whole_set(self):
        self.user_with("jack", JOHN)
        self.edit("jack")
        for key in ("given_name", "locale", "phone_number", "address.street_address", "address.country"):
            outer, _, inner = key.partition(".")
            expected = JOHN[outer][inner] if inner else JOHN[outer]
            self.assertEqual(self.field(key).get_attribute("value"), expected, key)
        self.assertEqual(json.loads(self.field("extra").get_attribute("value")), JOHN["extra"])
        self.b.assert_accessible("the attributes editor")
        self.b.screenshot("user-attributes-edit")

        self.set_field("locale", "fr-FR")
        self.set_field("nickname", "")
        self.set_field("address.locality", "Shelbyville")
        self.set_field("extra", json.dumps({"level": 8, "badges": ["green"]}))
        self.save()
        self.notice("Saved the attributes of jack")
        self.b.wait(lambda: not self.b.find("#user-attributes-editor").is_displayed(), what="the editor to close")
        self.b.wait_focus("user-attributes-edit")
        expected = json.loads(json.dumps(JOHN))
        expected["locale"] = "fr-FR"
        del expected["nickname"]
        expected["address"]["locality"] = "Shelbyville"
        expected["extra"] = {"level": 8, "badges": ["green"]}
        self.assertEqual(self.attributes("jack"), expected)
        shown = dict(zip(self.texts("#user-attributes dt"), self.texts("#user-attributes dd")))
        self.assertEqual((shown["locale"], shown["address.locality"], shown["extra.level"]),
                         ("fr-FR", "Shelbyville", "8"))
        self.assertNotIn("nickname", shown)
        audit = self.box.query("SELECT detail FROM audit_log WHERE username = 'jack' AND action = 'update'")
        self.assertTrue(audit, "the change is in the audit trail")

    def test_the_servers_refusals_show_under_the_field_they_name(self):
        self.user_with("refused", {"given_name": "Ref", "locale": "en-US"})
        self.edit("refused")
        cases = [
            ("locale", "zz", "locale", "not a language tag Authelia knows"),
            ("website", "ftp://files.example.org", "website", "not an http(s) URL"),
            ("birthdate", "17/05/1990", "birthdate", "not a date as YYYY-MM-DD, YYYY or 0000-MM-DD"),
            ("address.postal_code", "p" * 65537, "address.postal_code", "too long (max 65536 bytes)"),
            ("extra", '{"level": "7"}', "extra", "extra.level: must be an integer"),
            ("extra", '{"nope": 1}', "extra",
             'extra: "nope" is not declared in authentication_backend.file.extra_attributes'),
        ]
        for key, value, shown_at, cause in cases:
            with self.subTest(key=key, value=value[:20]):
                self.b.find("#user-attributes-cancel").click()
                self.b.find("#user-attributes-edit").click()
                self.b.wait_visible("#user-attributes-editor")
                self.set_field(key, value)
                self.save()
                self.assertEqual(self.field_error(shown_at), f"The server refused this: {cause}.")
                field = self.field(shown_at)
                self.assertEqual(field.get_attribute("aria-invalid"), "true")
                self.assertIn(f"{field_id(shown_at)}-error", field.get_attribute("aria-describedby"))
                self.b.wait_focus(field_id(shown_at))
                self.assertEqual(self.attributes("refused"), {"given_name": "Ref", "locale": "en-US"})
        self.b.assert_accessible("the attributes editor with a refusal under a field")
        self.b.screenshot("user-attributes-refused")

        # Typing in the field takes its error away.
        self.field("extra").send_keys(" ")
        self.b.wait(lambda: not self.b.find(f"#{field_id('extra')}-error").is_displayed(), what="the error to go")
        self.assertIsNone(self.field("extra").get_attribute("aria-invalid"))

        # Text that is no JSON object is refused by the page before any request.
        for text, message in (("{level", "This is not JSON"), ("[1, 2]", "Write a JSON object")):
            self.set_field("extra", text)
            self.save()
            self.assertIn(message, self.field_error("extra"))
        self.assertEqual(self.attributes("refused"), {"given_name": "Ref", "locale": "en-US"})

    def test_which_field_a_refusal_names(self):
        """The page's reading of the server's refusals, run in the browser on
        a table of messages: the field, and what is shown under it."""
        prefix = 'Invalid member "attributes": '
        cases = [
            (prefix + "attributes.locale: not a language tag Authelia knows",
             ["locale", "not a language tag Authelia knows"]),
            (prefix + "attributes.address.locality: too long (max 65536 bytes)",
             ["address.locality", "too long (max 65536 bytes)"]),
            (prefix + "attributes.extra.level: must be an integer", ["extra", "extra.level: must be an integer"]),
            (prefix + 'attributes.extra: "x" is not declared in authentication_backend.file.extra_attributes',
             ["extra", 'extra: "x" is not declared in authentication_backend.file.extra_attributes']),
            (prefix + "attributes.extra.a.b: must be a string", ["extra", "extra.a.b: must be a string"]),
            (prefix + 'attributes: unknown attribute "city"', None),
            (prefix + "attributes.address: must be an object", None),
            (prefix + "attributes.city: x", None),
            ('Invalid member "expires_at": must be in the future', None),
            ("", None),
        ]
        self.sign_in()
        got = self.b.driver.execute_async_script("""
            const [messages, done] = arguments;
            import('./js/attributes_editor.js').then(m => done(messages.map(text => {
              const refusal = m.attributeRefusal(text);
              return refusal ? [refusal.key, refusal.cause] : null;
            })));""", [message for message, _ in cases])
        self.assertEqual(got, [expected for _, expected in cases])

        # A refusal no field names shows under the form.
        self.open_user("john")
        self.b.find("#user-attributes-edit").click()
        self.b.script("""import('./js/attributes_editor.js').then(m => m.showAttributeRefusal(arguments[0]))""",
                      prefix + 'attributes: unknown attribute "city"')
        general = self.b.wait_visible("#user-attributes-error").text
        self.assertEqual(general, 'The server refused the attributes: ' + prefix
                         + 'attributes: unknown attribute "city".')
        self.b.assert_accessible("the attributes editor with a refusal under the form")

    def test_all_fields_empty_clear_them_and_a_user_without_any_gets_some(self):
        self.user_with("cleared", {"given_name": "Clea", "address": {"country": "FR"}, "extra": {"level": 2}})
        self.edit("cleared")
        for key in ("given_name", "address.country", "extra"):
            self.set_field(key, "")
        self.save()
        self.notice("Removed every attribute of cleared")
        self.assertEqual(self.attributes("cleared"), {})
        self.b.wait(lambda: not self.b.find("#user-attributes").is_displayed(), what="the attributes to go")

        self.b.find("#user-attributes-edit").click()
        self.b.wait_visible("#user-attributes-editor")
        self.assertEqual(self.field("given_name").get_attribute("value"), "")
        self.assertEqual(self.field("extra").get_attribute("value"), "")
        self.field("given_name").send_keys("Clara")
        self.field("zoneinfo").send_keys("Europe/Berlin", Keys.ENTER)
        self.notice("Saved the attributes of cleared")
        self.assertEqual(self.attributes("cleared"), {"given_name": "Clara", "zoneinfo": "Europe/Berlin"})
        self.b.wait_visible("#user-attributes")

    def test_cancel_keeps_what_is_stored(self):
        self.user_with("kept", {"nickname": "keeper"})
        self.edit("kept")
        self.set_field("nickname", "changed")
        self.b.find("#user-attributes-cancel").click()
        self.b.wait(lambda: not self.b.find("#user-attributes-editor").is_displayed(), what="the editor to close")
        self.b.wait_focus("user-attributes-edit")
        self.assertEqual(self.attributes("kept"), {"nickname": "keeper"})
        self.b.find("#user-attributes-edit").click()
        self.assertEqual(self.field("nickname").get_attribute("value"), "keeper")
        # Another user's page starts with the editor closed and that user's values.
        self.open_user("john")
        self.assertFalse(self.b.find("#user-attributes-editor").is_displayed())
        self.b.find("#user-attributes-edit").click()
        self.assertEqual(self.field("nickname").get_attribute("value"), "johnny")

    def test_phone_sized_screen(self):
        self.edit("john")
        self.b.driver.set_window_size(390, 844)
        wide = self.b.script("""return [...document.querySelectorAll('#view-user *')]
            .filter(e => e.getBoundingClientRect().right > document.documentElement.clientWidth)
            .map(e => e.tagName + '#' + e.id + '.' + e.className)""")
        self.assertLessEqual(self.sideways_overflow(), 0, f"the editor scrolls sideways: {wide}")
        self.b.assert_accessible("the attributes editor on a phone-sized screen")


if __name__ == "__main__":
    unittest.main()
