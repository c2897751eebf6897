"""A seeded property test: random sequences of API operations and hand edits
of the users file, with each combination of Authelia's search settings;
after every sync, the checker (tests/authelia-checker, loading the file as
Authelia 4.39 does) accepts the users file. And a dry run of a bulk creation
predicts what the real run then does.

QUORVANE_PROPERTY_SEED chooses the sequence (default 24); QUORVANE_PROPERTY_SYNCS
how many syncs each combination runs (default 50: 200 in all; `make soak`
runs thousands)."""

import json
import os
import random
import unittest

import yaml

from authelia_checker import check
from harness import SECRET, Sandbox

SEED = int(os.environ.get("QUORVANE_PROPERTY_SEED", "24"))
SYNCS = int(os.environ.get("QUORVANE_PROPERTY_SYNCS", "50"))
FIXED = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"
# What Authelia's portal writes when a user sets a password.
CHOSEN = "$argon2id$v=19$m=65536,t=3,p=4$bmV3c2FsdA$Y2hvc2VuLWluLXRoZS1wb3J0YWw"

EXTRA = {"level": ("integer", False), "active": ("boolean", False), "badge": ("string", False),
         "tags": ("string", True), "shifts": ("integer", True)}

# Texts that have broken YAML writers, log lines and Authelia's parsers.
HOSTILE = ["", " ", "null", "~", "true", "yes", "0x10", "1e3", "- item", "key: value", "#comment", "&anchor",
           "*alias", "!tag", "%directive", "@at", "`tick`", "'single'", '"double"', "a\nb", "tab\there",
           "trailing ", " leading", "{flow}", "[seq]", "a: b: c", "ü", "Ünïcödé", "日本語", "🙂", "\u2028",
           "\u212Aelvin", "İstanbul", "ß", "ǅ", "\\", "x" * 300]
NAMES = ["alice", "bob", "carol", "dave", "erin", "frank", "JMuller", "Alice", "BOB", "élodie", "ÉLODIE",
         "\u212Aelvin", "kelvin", "istanbul", "İstanbul", "alice@example.org", "bob@x.org", "Bob@X.org",
         "user.name", "user-name", "null", "true", "- x", "a b", "ǆ", "ǅ"]
EMAILS = ["alice@example.org", "Alice@Example.org", "ALICE@EXAMPLE.ORG", "bob@x.org", "BOB@x.org", "carol@x.org",
          "dave@x.org", "\u212Aelvin@x.org", "kelvin@x.org", "élodie@x.org", "ÉLODIE@x.org", "erin@x.org",
          "frank@x.org", "alice", "bob", "user.name@x.org"]
URLS = ["https://example.org/", "http://x.org/a%20b", "https://example.org/100%", "http://x.org/a%g1",
        "http://[example.org]/", "http://[::1]:8080/p", "ftp://x.org/", "https://ex%41mple.org/", "http:x",
        "https://u:p@host/", "https://bücher.example/", "https://a b/", "https://example.org/?q=%zz", "HTTPS://X.ORG",
        "https://example.org#frag", "javascript:alert(1)", "", "https://example.org:99999/"]
LOCALES = ["en", "en-US", "de-DE", "fr-CA", "pt-BR", "zh-Hant-TW", "sr-Latn-RS", "es-419", "zz", "en-abcde",
           "en_US", "x-private", "en-u-ca-gregory", "EN-us", "de-CH-1901", "qaa", "en-US-US", "i-klingon", "", "und"]
GROUPS = ["admins", "dev", "ops", "ü", "a b", "null"]


def config(users_path, case_insensitive, email):
    extra = "".join(f"      {name}:\n        value_type: {kind}\n        multi_valued: {str(multi).lower()}\n"
                    for name, (kind, multi) in EXTRA.items())
    return (f"session:\n  secret: '{SECRET}'\nauthentication_backend:\n  file:\n    path: '{users_path}'\n"
            f"    watch: false\n    search:\n      case_insensitive: {str(case_insensitive).lower()}\n"
            f"      email: {str(email).lower()}\n    extra_attributes:\n{extra}")


class Operations:
    """Random operations on one running service."""

    def __init__(self, test, box, rng):
        self.test, self.box, self.rng = test, box, rng
        self.service = box.start(env={"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED})
        self.journal = []

    def usernames(self):
        return [row[0] for row in self.box.query("SELECT username FROM users")]

    def text(self):
        return self.rng.choice(HOSTILE + ["Plain Name", "Ann-Marie O'Neil"])

    def extra_value(self, name):
        kind, multi = EXTRA[name]
        def scalar():
            wanted = self.rng.random() < 0.85
            kinds = {"integer": [0, -7, 2 ** 62], "boolean": [True, False], "string": [self.text()]}
            pool = kinds[kind] if wanted else [v for k, values in kinds.items() if k != kind for v in values]
            return self.rng.choice(pool)
        if multi and self.rng.random() < 0.9:
            return [scalar() for _ in range(self.rng.randrange(4))]
        return scalar()

    def attributes(self):
        attributes = {}
        for key in ("given_name", "nickname", "gender", "zoneinfo", "phone_number"):
            if self.rng.random() < 0.2:
                attributes[key] = self.text()
        for key in ("website", "profile", "picture"):
            if self.rng.random() < 0.35:
                attributes[key] = self.rng.choice(URLS)
        if self.rng.random() < 0.5:
            attributes["locale"] = self.rng.choice(LOCALES)
        if self.rng.random() < 0.2:
            attributes["address"] = {"street_address": self.text(), "country": self.text()}
        if self.rng.random() < 0.5:
            names = self.rng.sample(sorted(EXTRA) + ["undeclared"], self.rng.randrange(1, 4))
            attributes["extra"] = {n: (self.extra_value(n) if n in EXTRA else 1) for n in names}
        return attributes

    def new_user(self):
        user = {"username": self.rng.choice(NAMES + [self.text()]), "display_name": self.text() or "N",
                "email": self.rng.choice(EMAILS), "groups": self.rng.sample(GROUPS, self.rng.randrange(3))}
        if self.rng.random() < 0.6:
            user["attributes"] = self.attributes()
        return user

    def bulk(self):
        users = [self.new_user() for _ in range(self.rng.randrange(1, 6))]
        body = json.dumps({"users": users})
        predicted = self.service.api("POST", "/api/users/bulk?dry_run=true", body)
        self.test.assertEqual(predicted.status, 200, predicted)
        created = self.service.api("POST", "/api/users/bulk", body)
        self.test.assertEqual(created.status, 200, created)
        would = [entry["status"] for entry in json.loads(predicted.body)["users"]]
        did = [entry["status"] for entry in json.loads(created.body)["users"]]
        self.test.assertEqual([s.replace("would be created", "created") for s in would], did,
                              f"the dry run foretold another outcome for {users}")
        return f"bulk {[u['username'] for u in users]} -> {did}"

    def patch(self):
        names = self.usernames()
        if not names:
            return self.bulk()
        username = self.rng.choice(names)
        body = {}
        for member, value in [("display_name", lambda: self.text() or "N"),
                              ("email", lambda: self.rng.choice(EMAILS)),
                              ("add_groups", lambda: self.rng.sample(GROUPS, 1)),
                              ("disabled", lambda: self.rng.random() < 0.5),
                              ("attributes", self.attributes)]:
            if self.rng.random() < 0.4:
                body[member] = value()
        if not body:
            body["attributes"] = self.attributes()
        response = self.service.api("PATCH", "/api/users/" + _quote(username), json.dumps(body))
        self.test.assertIn(response.status, (200, 400), response)
        return f"patch {username!r} {body} -> {response.status} {response.body[:200]!r}"

    def reset(self):
        names = self.usernames()
        if not names:
            return self.bulk()
        username = self.rng.choice(names)
        response = self.service.api("POST", f"/api/users/{_quote(username)}/password-reset", "{}")
        self.test.assertIn(response.status, (200, 202), response)
        return f"reset {username!r}"

    def delete(self):
        names = self.usernames()
        if len(names) < 2:
            return self.bulk()
        username = self.rng.choice(names)
        response = self.service.api("DELETE", "/api/users/" + _quote(username))
        self.test.assertEqual(response.status, 200, response)
        return f"delete {username!r}"

    def hand_edit(self):
        """An administrator's edit of the users file that Authelia takes: a
        password set in the portal, an attribute changed; the next sync takes
        them over."""
        document = yaml.safe_load(self.box.read("users.yml")) or {}
        users = document.get("users") or {}
        if not users:
            return self.bulk()
        username = self.rng.choice(sorted(users))
        entry = users[username]
        if self.rng.random() < 0.5:
            entry["password"] = CHOSEN
        else:
            entry["nickname"] = self.rng.choice(["Nick", "ü", "a: b"])
            entry["locale"] = self.rng.choice(["en-GB", "fr", "zh-Hans-CN"])
        self.box.write("users.yml", yaml.safe_dump(document, allow_unicode=True))
        # A change through the API makes the sync that takes the edit over.
        self.edits = getattr(self, "edits", 0) + 1
        response = self.service.api("PATCH", "/api/users/" + _quote(username),
                                    json.dumps({"display_name": f"edited by hand {self.edits}"}))
        self.test.assertEqual(response.status, 200, response)
        return f"hand edit of {username!r}"

    def restart(self):
        """The service stops and starts again: the import reads the file."""
        self.service.stop()
        self.service = self.box.start(env={"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED})
        return "restart; " + self.bulk()

    def step(self):
        operation = self.rng.choices(
            [self.bulk, self.patch, self.reset, self.delete, self.hand_edit, self.restart],
            weights=[30, 35, 8, 12, 12, 3])[0]
        self.journal.append(operation())

    def wait_synced(self):
        """The last sync's attempt once every change is in the users file;
        none when nothing changed since the start (the file is as imported)."""
        def done():
            status = json.loads(self.service.api("GET", "/api/sync").body)
            return status["changes_waiting"] == 0 and "next_retry" not in status
        self.service.wait_for(done, what="a sync")
        return json.loads(self.service.api("GET", "/api/sync").body)["last_attempt"] or {}


def _quote(username):
    from urllib.parse import quote
    return quote(username, safe="")


class PropertyTest(unittest.TestCase):
    def run_combination(self, case_insensitive, email):
        rng = random.Random(f"{SEED}-{case_insensitive}-{email}")
        box = Sandbox()
        self.addCleanup(box.close)
        box.write("configuration.yml", config(box.users_path, case_insensitive, email))
        operations = Operations(self, box, rng)
        syncs = 0
        for step in range(SYNCS * 20):
            if syncs >= SYNCS:
                break
            operations.step()
            attempt = operations.wait_synced()
            # The file is in place once no change waits; its SYNC row may come a
            # moment later, so the count can lag one step behind the checks.
            syncs = box.query("SELECT COUNT(*) FROM sync_logs WHERE operation = 'SYNC'")[0][0]
            status, output = check(box.config_path, box.users_path)
            journal = "\n".join(operations.journal[-8:])
            self.assertEqual(status, 0, f"seed {SEED}, sync {syncs} (step {step}): Authelia would refuse the "
                                        f"users file: {output}\nlast operations:\n{journal}")
            self.assertNotIn("refused_count", attempt, journal)
        self.assertGreaterEqual(syncs, SYNCS)

    def test_neither_search_setting(self):
        self.run_combination(False, False)

    def test_case_insensitive_search(self):
        self.run_combination(True, False)

    def test_email_search(self):
        self.run_combination(False, True)

    def test_both_search_settings(self):
        self.run_combination(True, True)


if __name__ == "__main__":
    unittest.main()
