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
