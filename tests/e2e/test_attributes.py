"""Authelia 4.39's user attributes: imported, written back intact, shown and
changed through the API with Authelia's own checks, and kept when edited in
the users file by hand."""

import json
import unittest

import yaml

from harness import Sandbox

DIGEST = "$6$rounds=500000$jgiCMRyGXzoqpxS3$w2pJeZnnH8bwW3zzvoMWtTRfQYsHbWbD/hquuQ5vUeIyl9gdwBIt6RWk2S6afBA0DPakbeWgD/4SZPiS0hYtU/"

# As Authelia's own docker example writes a users file, with every attribute.
USERS_439 = f"""###############################################################
#                         Users Database                      #
###############################################################

# List of users
users:
  john:
    displayname: "John Doe"
    password: "{DIGEST}"  # yamllint disable rule:line-length
    email: john.doe@authelia.com
    groups:
      - admins
      - dev
    given_name: John
    middle_name: "Q."
    family_name: Doe
    nickname: johnny
    gender: male
    birthdate: "1990-05-17"
    website: https://john.example.com
    profile: https://john.example.com/profile
    picture: https://john.example.com/picture.png
    zoneinfo: Europe/Paris
    locale: en-US
    phone_number: "+1 (604) 555-1234"
    phone_extension: "5678"
    address:
      street_address: "123 Main St\\nApt 4"
      locality: Springfield
      region: IL
      postal_code: "62701"
      country: US
    extra:
      employee_id: "E-1001"
      level: 7
      contractor: false
      badges: [red, "blue"]
      shifts: [1, 0, 3]
      flags: [true, false]
      score: 0
      empty_list: []

  harry:
    displayname: "Harry Potter"
    password: "{DIGEST}"
    email: harry.potter@authelia.com
    groups: []
    locale: en-GB

  bob:
    displayname: "Bob Dylan"
    password: "{DIGEST}"
    email: bob.dylan@authelia.com
    groups:
      - dev
"""

# The extra attributes the Authelia configuration declares.
EXTRA_DECLARATIONS = """    extra_attributes:
      employee_id:
        value_type: string
      level:
        value_type: integer
      contractor:
        value_type: boolean
      badges:
        value_type: string
        multi_valued: true
      shifts:
        value_type: integer
        multi_valued: true
      flags:
        value_type: boolean
        multi_valued: true
      score:
        value_type: integer
      empty_list:
        value_type: string
        multi_valued: true
"""

NO_ATTRIBUTES = f"""users:
    alice:
        displayname: Alice
        password: {DIGEST}
        email: alice@example.org
        groups:
            - admins
    bob:
        displayname: Bob
        password: {DIGEST}
        email: bob@example.org
        groups: []
        disabled: true
"""


def sandbox(test, users):
    box = Sandbox(watch=True, users=users)
    test.addCleanup(box.close)
    box.write("configuration.yml", box.read("configuration.yml") + EXTRA_DECLARATIONS)
    return box


class AttributesTest(unittest.TestCase):
    def setUp(self):
        self.box = sandbox(self, USERS_439)
        self.service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})

    def syncs(self):
        return self.box.query("SELECT success, error FROM sync_logs WHERE operation = 'SYNC'")

    def change_and_wait(self, method, path, body, status=200):
        before = len(self.syncs())
        resp = self.service.api(method, path, body=json.dumps(body))
        self.assertEqual(resp.status, status, resp.text)
        self.service.wait_for(lambda: len(self.syncs()) > before, what="a sync")
        self.assertEqual(self.syncs()[-1], (1, ""))
        return json.loads(resp.body)

    def test_imported_and_written_back_intact(self):
        original = yaml.safe_load(USERS_439)["users"]
        john = json.loads(self.service.api("GET", "/api/users/john").body)
        self.assertEqual(john["attributes"], {
            "given_name": "John", "middle_name": "Q.", "family_name": "Doe", "nickname": "johnny",
            "gender": "male", "birthdate": "1990-05-17", "website": "https://john.example.com",
            "profile": "https://john.example.com/profile",
            "picture": "https://john.example.com/picture.png", "zoneinfo": "Europe/Paris",
            "locale": "en-US", "phone_number": "+1 (604) 555-1234", "phone_extension": "5678",
            "address": original["john"]["address"], "extra": original["john"]["extra"]})
        listed = {u["username"]: u for u in json.loads(self.service.api("GET", "/api/users").body)}
        self.assertEqual(listed["john"]["attributes"], john["attributes"])
        self.assertEqual(listed["harry"]["attributes"], {"locale": "en-GB"})
        self.assertNotIn("attributes", listed["bob"])
        self.assertNotIn("attributes", json.loads(self.service.api("GET", "/api/users/bob").body))

        # a change through the API: the next file holds it and every attribute as imported
        self.change_and_wait("PATCH", "/api/users/bob", {"display_name": "Robert"})
        written = yaml.safe_load(self.box.read("users.yml"))["users"]
        original["bob"]["displayname"] = "Robert"
        self.assertEqual(written, original)
        text = self.box.read("users.yml")
        self.assertIn("        given_name: John\n", text)
        self.assertIn("            contractor: false\n", text)
        self.assertIn("            score: 0\n", text)
        self.assertIn("            shifts:\n                - 1\n                - 0\n", text)

        # the service's own reader takes the written file back as it was imported
        self.service.stop()
        self.service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        self.assertEqual(json.loads(self.service.api("GET", "/api/users/john").body)["attributes"],
                         john["attributes"])

    def test_attributes_edited_by_hand_survive_the_next_sync(self):
        self.change_and_wait("PATCH", "/api/users/bob", {"display_name": "Robert"})
        text = self.box.read("users.yml")
        self.assertIn("        locale: en-GB\n", text)
        edited = (text.replace("        locale: en-GB\n", "        locale: fr-FR\n")
                      .replace("            level: 7\n", "            level: 8\n")
                      .replace("        given_name: John\n", ""))
        with open(self.box.users_path, "w") as f:
            f.write(edited)
        self.change_and_wait("PATCH", "/api/users/bob", {"display_name": "Bob"})
        written = yaml.safe_load(self.box.read("users.yml"))["users"]
        self.assertEqual(written["harry"]["locale"], "fr-FR")
        self.assertEqual(written["john"]["extra"]["level"], 8)
        self.assertNotIn("given_name", written["john"])
        john = json.loads(self.service.api("GET", "/api/users/john").body)["attributes"]
        self.assertEqual((john["extra"]["level"], "given_name" in john), (8, False))
        # a user's attributes removed by hand are removed from the table too
        text = self.box.read("users.yml")
        with open(self.box.users_path, "w") as f:
            f.write(text.replace("        locale: fr-FR\n", ""))
        self.change_and_wait("PATCH", "/api/users/bob", {"display_name": "Robert"})
        self.assertNotIn("attributes", json.loads(self.service.api("GET", "/api/users/harry").body))
        self.assertNotIn("locale", yaml.safe_load(self.box.read("users.yml"))["users"]["harry"])

    def test_a_patch_beside_hand_edits(self):
        self.change_and_wait("PATCH", "/api/users/bob", {"display_name": "Robert"})
        edited = (self.box.read("users.yml")
                  .replace("        locale: en-GB\n", "        locale: fr-FR\n")
                  .replace("            level: 7\n", "            level: 8\n"))
        with open(self.box.users_path, "w") as f:
            f.write(edited)
        # A refused change writes nothing, the hand edits included: nothing
        # waits for a sync that no one asked for.
        resp = self.service.api("PATCH", "/api/users/harry",
                                body=json.dumps({"attributes": {"website": "nope"}}))
        self.assertEqual(resp.status, 400, resp.text)
        self.assertEqual(json.loads(self.service.api("GET", "/api/sync").body)["changes_waiting"], 0)
        harry = json.loads(self.service.api("GET", "/api/users/harry").body)
        self.assertEqual(harry["attributes"], {"locale": "en-GB"})
        self.assertEqual(self.box.read("users.yml"), edited)
        # Attributes set through the API are newer than those edited by hand
        # since the last sync; another user's hand edit is taken over.
        shown = self.change_and_wait("PATCH", "/api/users/harry", {"attributes": {"locale": "de"}})
        self.assertEqual(shown["attributes"], {"locale": "de"})
        written = yaml.safe_load(self.box.read("users.yml"))["users"]
        self.assertEqual((written["harry"]["locale"], written["john"]["extra"]["level"]), ("de", 8))
        john = json.loads(self.service.api("GET", "/api/users/john").body)
        self.assertEqual(john["attributes"]["extra"]["level"], 8)
        self.service.wait_for(lambda: json.loads(self.service.api("GET", "/api/sync").body)
                              ["changes_waiting"] == 0, what="every change in the users file")


class WithoutAttributesTest(unittest.TestCase):
    def test_a_file_without_attributes_is_unchanged_byte_for_byte(self):
        box = sandbox(self, NO_ATTRIBUTES)
        service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})
        self.assertNotIn("attributes", service.api("GET", "/api/users").text)
        # a change and its undoing: the file is written again, as it was
        for name in ("Robert", "Bob"):
            before = len(box.query("SELECT 1 FROM sync_logs WHERE operation = 'SYNC'"))
            resp = service.api("PATCH", "/api/users/bob", body=json.dumps({"display_name": name}))
            self.assertEqual(resp.status, 200)
            service.wait_for(lambda: len(box.query(
                "SELECT 1 FROM sync_logs WHERE operation = 'SYNC'")) > before, what="a sync")
        self.assertEqual(box.read("users.yml"), NO_ATTRIBUTES)
        self.assertEqual(box.query("SELECT count(*) FROM users WHERE attributes != ''"), [(0,)])


class ThroughTheApiTest(unittest.TestCase):
    def setUp(self):
        self.box = sandbox(self, NO_ATTRIBUTES)
        self.service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed"})

    def syncs(self):
        return len(self.box.query("SELECT 1 FROM sync_logs WHERE operation = 'SYNC'"))

    def bulk(self, *users):
        resp = self.service.api("POST", "/api/users/bulk", body=json.dumps({"users": list(users)}))
        self.assertEqual(resp.status, 200, resp.text)
        return {r["username"]: r["status"] for r in json.loads(resp.body)["users"]}

    def test_bulk_creation_stores_checked_attributes(self):
        attributes = {"given_name": "Carol", "nickname": "", "locale": "de-CH-1901",
                      "birthdate": "0000-02-29", "website": "https://carol.example.org",
                      "address": {"locality": "Bern", "country": "CH"},
                      "extra": {"employee_id": "E7", "level": 0, "contractor": False,
                                "badges": ["x", "y"], "shifts": [], "flags": [False]}}
        refused = {
            "r1": ({"website": "carol.example.org"}, "attributes.website: not an http(s) URL"),
            "r2": ({"profile": "ftp://x"}, "attributes.profile: not an http(s) URL"),
            "r3": ({"picture": "x"}, "attributes.picture: not an http(s) URL"),
            "r4": ({"locale": "en_US"}, "attributes.locale: not a language tag Authelia knows"),
            "r5": ({"birthdate": "1990-02-30"},
                   "attributes.birthdate: not a date as YYYY-MM-DD, YYYY or 0000-MM-DD"),
            "r6": ({"extra": {"undeclared": 1}}, 'attributes.extra: "undeclared" is not declared '
                   "in authentication_backend.file.extra_attributes"),
            "r7": ({"extra": {"level": "7"}}, "attributes.extra.level: must be an integer"),
            "r8": ({"extra": {"contractor": 0}}, "attributes.extra.contractor: must be a boolean"),
            "r9": ({"extra": {"badges": "x"}}, "attributes.extra.badges: must be an array "
                   "(multi-valued) of values each a string"),
            "r10": ({"nickname": "n" * 65537}, "attributes.nickname: too long (max 65536 bytes)"),
            "r11": ({"extra": {"shifts": list(range(101))}},
                    "attributes.extra.shifts: more than 100 values"),
            "r12": ({"extra": {"badges": ["b"] * 1000}},
                    "attributes: more than 282 values, or more than the request's 64000 in all"),
            "r13": ("text", "attributes: must be an object"),
            "r14": ({"city": "x"}, 'attributes: unknown attribute "city"'),
        }
        users = [{"username": "carol", "display_name": "Carol", "email": "carol@example.org",
                  "attributes": attributes},
                 {"username": "dave", "display_name": "Dave", "email": "dave@example.org",
                  "attributes": None}]
        users += [{"username": name, "display_name": name, "email": f"{name}@example.org",
                   "attributes": given} for name, (given, _) in refused.items()]
        before = self.syncs()
        statuses = self.bulk(*users)
        self.assertEqual(statuses["carol"], "created")
        self.assertEqual(statuses["dave"], "created")
        for name, (_, error) in refused.items():
            self.assertEqual(statuses[name], "validation failed: " + error, name)
        self.assertEqual(self.box.query("SELECT count(*) FROM users WHERE username LIKE 'r%'"), [(0,)])
        self.service.wait_for(lambda: "carol:" in self.box.read("users.yml") and self.syncs() > before,
                              what="a sync")
        del attributes["nickname"]
        shown = json.loads(self.service.api("GET", "/api/users/carol").body)
        self.assertEqual(shown["attributes"], attributes)
        self.assertNotIn("attributes", json.loads(self.service.api("GET", "/api/users/dave").body))
        written = yaml.safe_load(self.box.read("users.yml"))["users"]["carol"]
        self.assertEqual({k: v for k, v in written.items()
                          if k not in ("displayname", "password", "email", "groups")}, attributes)

    def test_hostile_texts_are_written_as_exactly_themselves(self):
        hostile = ["true", "null", "0x1F", "- item", "# not a comment", "a: b", " lead", "trail ",
                   "'single'", '"double"', "line\nbreak", "tab\there", "\u2028sep", "ünï", "*alias",
                   "&anchor", "!tag", "%directive", "@at", "`tick", "{}", "[]", "~", "---", "...",
                   "1e3", "-0", ".inf", "=", "?", "|", ">", "\\back"]
        attributes = {"nickname": "\n".join(hostile), "gender": hostile[1],
                      "address": {"street_address": hostile[10], "region": hostile[0]},
                      "extra": {"employee_id": hostile[2], "badges": hostile}}
        before = self.syncs()
        resp = self.service.api("PATCH", "/api/users/alice",
                                body=json.dumps({"attributes": attributes}))
        self.assertEqual(resp.status, 200, resp.text)
        self.service.wait_for(lambda: self.syncs() > before, what="a sync")
        written = yaml.safe_load(self.box.read("users.yml"))["users"]["alice"]
        self.assertEqual({k: v for k, v in written.items()
                          if k not in ("displayname", "password", "email", "groups")}, attributes)

    def test_patch_replaces_the_attributes_and_empty_clears(self):
        def patch(body, status=200):
            before = self.syncs()
            resp = self.service.api("PATCH", "/api/users/alice", body=json.dumps(body))
            self.assertEqual(resp.status, status, resp.text)
            if status == 200:
                self.service.wait_for(lambda: self.syncs() > before, what="a sync")
            return json.loads(resp.body)

        shown = patch({"attributes": {"locale": "fr", "extra": {"badges": ["a"], "level": 3}}})
        self.assertEqual(shown["attributes"], {"locale": "fr", "extra": {"badges": ["a"], "level": 3}})
        self.assertIn("        locale: fr\n        extra:\n            badges:\n"
                      "                - a\n            level: 3\n", self.box.read("users.yml"))
        shown = patch({"attributes": {"nickname": "Al"}, "display_name": "Alice B"})
        self.assertEqual(shown["attributes"], {"nickname": "Al"})
        for body, message in [
            ({"attributes": {"website": "nope"}},
             'Invalid member "attributes": attributes.website: not an http(s) URL'),
            ({"attributes": {"extra": {"level": True}}},
             'Invalid member "attributes": attributes.extra.level: must be an integer'),
            ({"attributes": None}, 'Member "attributes" must be an object'),
        ]:
            self.assertEqual(patch(body, 400), {"error": {"code": "400", "message": message}})
        self.assertEqual(json.loads(self.service.api("GET", "/api/users/alice").body)["attributes"],
                         {"nickname": "Al"})
        shown = patch({"attributes": {}})
        self.assertNotIn("attributes", shown)
        self.assertEqual(self.box.read("users.yml"), NO_ATTRIBUTES.replace("Alice\n", "Alice B\n"))
        self.assertEqual(self.box.query("SELECT detail FROM audit_log WHERE action = 'update' "
                                        "AND success = 1 ORDER BY id"),
                         [("changed: attributes",), ("changed: display_name, attributes",),
                          ("changed: attributes",)])
