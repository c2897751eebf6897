"""Authelia's own rules, end to end: what the API refuses because Authelia
would refuse the users file, the dry run of a bulk creation, files that
already break a rule, Authelia's configuration read again when it changes,
and the session secret as Authelia reads it. Every users file the service
writes here is loaded by the checker (tests/authelia-checker)."""

import json
import unittest

from authelia_checker import check
from harness import SECRET, Sandbox

FIXED = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"
FAST = {"STANDIN_AUTHELIA_MODE": "fixed", "STANDIN_AUTHELIA_DIGEST": FIXED}


def config(users_path, case_insensitive=False, email=False, extra="", session=f"  secret: '{SECRET}'\n"):
    return (f"session:\n{session}authentication_backend:\n  file:\n    path: '{users_path}'\n"
            f"    watch: false\n    search:\n      case_insensitive: {str(case_insensitive).lower()}\n"
            f"      email: {str(email).lower()}\n{extra}")


def bulk(service, *users, query=""):
    response = service.api("POST", "/api/users/bulk" + query, json.dumps({"users": list(users)}))
    assert response.status == 200, response
    return [entry["status"] for entry in json.loads(response.body)["users"]]


def person(username, email, **attributes):
    entry = {"username": username, "display_name": username.title() or "X", "email": email}
    if attributes:
        entry["attributes"] = attributes
    return entry


def synced(service, refused=None):
    """The sync state once every change is in the users file and, when
    `refused` is given, the last attempt reports that many refused users (the
    attempt is recorded a moment after the file is written: its check and the
    reload come first)."""
    def done():
        status = json.loads(service.api("GET", "/api/sync").body)
        attempt = status["last_attempt"]
        if attempt is None or status["changes_waiting"] != 0:
            return False
        return refused is None or attempt.get("refused_count", 0) == refused
    service.wait_for(done, what="a sync")
    return json.loads(service.api("GET", "/api/sync").body)


class RulesTest(unittest.TestCase):
    def sandbox(self, **settings):
        box = Sandbox()
        self.addCleanup(box.close)
        box.write("configuration.yml", config(box.users_path, **settings))
        return box

    def assertCheckerAccepts(self, box):
        self.assertEqual(check(box.config_path, box.users_path), (0, ""))

    def test_bulk_refuses_what_the_search_settings_forbid(self):
        box = self.sandbox(case_insensitive=True, email=True)
        service = box.start(env=FAST)
        statuses = bulk(service, person("alice", "Alice@Example.org"), person("JMuller", "j@x.org"),
                        person("bob", "alice@EXAMPLE.org"), person("alice@example.org", "c@x.org"),
                        person("dave", "bob@x.org"), person("bob", "bob@x.org"), person("erin", "ERIN@x.org"))
        self.assertEqual(statuses, [
            "created",
            "validation failed: username must be lowercase: Authelia's case-insensitive search is on",
            "validation failed: email is already used by another user: Authelia's e-mail search is on",
            "validation failed: username is another user's email: Authelia's case-insensitive search is on",
            "created",
            "validation failed: email is already used by another user: Authelia's e-mail search is on",
            "created",
        ])
        self.assertEqual(box.query("SELECT username FROM users ORDER BY username"),
                         [("alice",), ("dave",), ("erin",)])
        synced(service)
        self.assertCheckerAccepts(box)

    def test_patch_refuses_a_new_conflict_and_names_the_member(self):
        box = self.sandbox(case_insensitive=True, email=True)
        service = box.start(env=FAST)
        bulk(service, person("alice", "alice@x.org"), person("bob", "bob@x.org"), person("carol@x.org", "c@x.org"))
        for username, body, error in [
            ("bob", {"email": "ALICE@x.org"},
             'Invalid member "email": email is already used by another user: Authelia\'s e-mail search is on'),
            ("bob", {"email": "Carol@x.org"},
             'Invalid member "email": email is another user\'s username: Authelia\'s e-mail search is on'),
            ("bob", {"attributes": {"website": "https://example.org/100%"}},
             'Invalid member "attributes": attributes.website: not an http(s) URL'),
            ("bob", {"attributes": {"picture": "http://x.org/a%g1"}},
             'Invalid member "attributes": attributes.picture: not an http(s) URL'),
            ("bob", {"attributes": {"locale": "zz"}},
             'Invalid member "attributes": attributes.locale: not a language tag Authelia knows'),
            ("bob", {"attributes": {"locale": "en-abcde"}},
             'Invalid member "attributes": attributes.locale: not a language tag Authelia knows'),
        ]:
            with self.subTest(body=body):
                response = service.api("PATCH", f"/api/users/{username}", json.dumps(body))
                self.assertEqual(response.status, 400, response)
                self.assertEqual(json.loads(response.body)["error"]["message"], error)
        self.assertEqual(box.query("SELECT email, attributes FROM users WHERE username = 'bob'"), [("bob@x.org", "")])
        # The own address in another letter case, and common locales, are fine.
        for body in ({"email": "BOB@x.org"}, {"attributes": {"locale": "es-419", "website": "https://x.org/a%20b"}}):
            self.assertEqual(service.api("PATCH", "/api/users/bob", json.dumps(body)).status, 200)
        synced(service)
        self.assertCheckerAccepts(box)

    def test_dry_run_answers_without_doing_anything(self):
        box = self.sandbox(email=True)
        service = box.start(env=FAST)
        bulk(service, person("alice", "alice@x.org"))
        audit_rows = box.query("SELECT COUNT(*) FROM audit_log")
        hash_runs = box.read("standin-logs/authelia.log", missing="")
        response = service.api("POST", "/api/users/bulk?dry_run=true", json.dumps({"users": [
            person("alice", "a2@x.org"), person("bob", "ALICE@x.org"), person("carol", "carol@x.org"),
            person("dave", "Carol@x.org"), person("carol", "c2@x.org"), person("", "e@x.org"),
            person("erin", "erin@x.org", locale="zz")]}))
        self.assertEqual(response.status, 200, response)
        answer = json.loads(response.body)
        self.assertEqual([entry["status"] for entry in answer["users"]], [
            "user already exists",
            "validation failed: email is already used by another user: Authelia's e-mail search is on",
            "would be created",
            "validation failed: email is already used by another user: Authelia's e-mail search is on",
            "user already exists",
            "validation failed: username is required",
            "validation failed: attributes.locale: not a language tag Authelia knows",
        ])
        self.assertEqual((answer["success"], answer["created"], answer["dry_run"]), (True, 1, True))
        self.assertTrue(all("placeholder_password" not in entry for entry in answer["users"]))
        self.assertEqual(box.query("SELECT username FROM users"), [("alice",)])
        self.assertEqual(box.query("SELECT COUNT(*) FROM audit_log"), audit_rows)
        self.assertEqual(box.read("standin-logs/authelia.log", missing=""), hash_runs)  # no hash run
        bad = service.api("POST", "/api/users/bulk?dry_run=maybe", json.dumps({"users": [person("x", "x@x.org")]}))
        self.assertEqual(bad.status, 400)
        # The real run then gives what the dry run said.
        real = bulk(service, person("carol", "carol@x.org"), person("dave", "Carol@x.org"))
        self.assertEqual(real, ["created", "validation failed: email is already used by another user: "
                                           "Authelia's e-mail search is on"])

    def test_a_file_that_breaks_the_rules_is_kept_and_reported(self):
        box = self.sandbox(email=True)
        box.write("users.yml", "users:\n"
                  f"  alice:\n    displayname: A\n    password: '{FIXED}'\n    email: same@x.org\n"
                  f"  bob:\n    displayname: B\n    password: '{FIXED}'\n    email: SAME@x.org\n"
                  f"  carol:\n    displayname: C\n    password: '{FIXED}'\n    locale: zz\n"
                  f"  dave:\n    displayname: D\n    password: '{FIXED}'\n    email: dave@x.org\n")
        service = box.start(env=FAST)
        self.assertEqual(len(box.query("SELECT username FROM users")), 4)  # imported as they are
        # Every change goes on being applied, and each sync says what Authelia would refuse.
        self.assertEqual(service.api("DELETE", "/api/users/bob").status, 200)
        status = synced(service, refused=1)
        attempt = status["last_attempt"]
        self.assertTrue(attempt["success"])
        self.assertEqual(attempt["refused_count"], 1)
        self.assertEqual(attempt["refused_users"], [
            {"username": "carol", "reason": "attributes.locale: \"zz\" is not a language tag Authelia knows"}])
        self.assertIn("Authelia would refuse the users file (1 user): \"carol\": attributes.locale", service.stderr)
        self.assertEqual(check(box.config_path, box.users_path)[0], 1)
        # A change that would add a refusal is still refused; the bad user can leave.
        response = service.api("PATCH", "/api/users/dave", json.dumps({"email": "SAME@x.org"}))
        self.assertEqual(response.status, 400)
        self.assertEqual(service.api("DELETE", "/api/users/carol").status, 200)
        status = synced(service, refused=0)
        self.assertNotIn("refused_count", status["last_attempt"])
        self.assertCheckerAccepts(box)

    def test_the_configuration_is_read_again_when_it_changes(self):
        box = self.sandbox()
        service = box.start(env=FAST)
        self.assertEqual(bulk(service, person("Bob", "bob@x.org")), ["created"])
        box.write("configuration.yml", config(box.users_path, case_insensitive=True,
                                              extra="    extra_attributes:\n      level:\n"
                                                    "        value_type: integer\n"))
        self.assertEqual(bulk(service, person("Carol", "carol@x.org"), person("dave", "d@x.org", extra={"level": 2})),
                         ["validation failed: username must be lowercase: Authelia's case-insensitive search is on",
                          "created"])
        self.assertIn("Authelia's configuration changed: search.case_insensitive false → true; "
                      "extra attribute \"level\" added (integer)", service.stderr)
        # Bob, created before, is now refused by Authelia: the sync says so.
        status = synced(service, refused=1)
        self.assertEqual(status["last_attempt"]["refused_users"], [
            {"username": "Bob", "reason": "username must be lowercase: Authelia's case-insensitive search is on"}])


def locale_candidates():
    languages = ["en", "de", "sr", "zh", "es", "zz", "qaa", "i", "x", "EN", "yue", "tlh", "und", "mis", "abc"]
    scripts = ["", "Latn", "Hant", "Qaaa", "Xyzw", "latn", "Zzzz"]
    regions = ["", "US", "419", "ZZ", "AA", "999", "QQ", "us", "001", "XK"]
    variants = ["", "1901", "fonipa", "abcde", "rozaj", "1996", "POSIX", "valencia"]
    tags = set()
    for language in languages:
        for script in scripts:
            for region in regions:
                for variant in variants:
                    tags.add("-".join(part for part in (language, script, region, variant) if part))
    tags.update(["en-u-ca-gregory", "en-x-foo", "x-foo", "zh-yue", "i-klingon", "en_US", "de-1996-1996",
                 "sl-rozaj-biske", "en-US-u-co-phonebk", "en-GB-oed", "", "-", "en--US"])
    return sorted(tags)


URL_CANDIDATES = [
    "https://example.org/", "http://x.org/a%20b", "https://example.org/100%", "http://x.org/a%g1",
    "http://[example.org]/", "http://[::1]:8080/p", "http://[fe80::1%25eth0]/", "ftp://x.org/",
    "https://ex%41mple.org/", "https://ex%C3%BCmple.org/", "http:x", "http:///p", "https://u:p@host/",
    "https://u@h@host/", "https://bücher.example/", "https://a b/", "https://example.org/?q=%zz",
    "HTTPS://X.ORG", "https://example.org#frag", "javascript:alert(1)", "https://example.org:99999/",
    "https://example.org:/", "http://a:b:80/", "https://[::1", "https://exa_mple.org/", "https://ex!ample.org/",
    "http://x.org/\u00e9", "https://x.org/%", "https://x.org/%2", "https://x.org/%2F", "http://h/p?x#%zz",
    "https://127.0.0.1/", "https://[::ffff:1.2.3.4]/", "https://[1.2.3.4]/", "*", "//x.org/", "/relative",
]


class AgreementTest(unittest.TestCase):
    """The service takes a locale or URL only when Authelia does: what a dry
    run would create, the checker loads."""

    def agree(self, attribute, values):
        box = Sandbox()
        self.addCleanup(box.close)
        box.write("configuration.yml", config(box.users_path))
        service = box.start(env=FAST)
        taken = []
        for start in range(0, len(values), 1000):
            chunk = values[start:start + 1000]
            people = [person(f"u{start + i}", f"u{start + i}@x.org", **{attribute: value})
                      for i, value in enumerate(chunk)]
            statuses = bulk(service, *people, query="?dry_run=true")
            taken += [value for value, status in zip(chunk, statuses) if status == "would be created"]
        self.assertTrue(taken)
        entries = "".join(f"  u{i}:\n    displayname: U\n    password: '{FIXED}'\n    {attribute}: {json.dumps(v)}\n"
                          for i, v in enumerate(taken))
        box.write("checked.yml", "users:\n" + entries)
        status, output = check(box.config_path, box.path("checked.yml"), every=True)
        refused = {taken[int(line.split("\t")[0][1:])]: line for line in output.splitlines()}
        self.assertEqual(refused, {}, "the service takes what Authelia refuses")
        return taken

    def test_locales(self):
        taken = self.agree("locale", locale_candidates())
        for common in ("en", "en-US", "de-1901", "zh-Hant-US", "sr-Latn-419", "EN-us"):
            self.assertIn(common, taken)

    def test_urls(self):
        taken = self.agree("website", URL_CANDIDATES)
        self.assertIn("https://bücher.example/", taken)
        self.assertNotIn("http://[example.org]/", taken)


class SessionSecretTest(unittest.TestCase):
    def sandbox(self, session, env=None):
        box = Sandbox()
        self.addCleanup(box.close)
        box.write("configuration.yml", config(box.users_path, session=session))
        result = box.run("-bootstrap", env=env)
        self.assertEqual(result.returncode, 0, result)
        return box, result

    def test_from_the_file_authelia_session_secret_file_names(self):
        box = Sandbox()
        self.addCleanup(box.close)
        secret_file = box.write("secrets/session", SECRET + "\n")
        box.write("configuration.yml", config(box.users_path, session="  name: authelia_session\n"))
        env = {"AUTHELIA_SESSION_SECRET_FILE": secret_file}
        result = box.run("-bootstrap", env=env)
        self.assertIn("✓ Bootstrap admin created using session.secret from AUTHELIA_SESSION_SECRET_FILE\n",
                      result.stdout)
        service = box.start(env=env)
        self.assertEqual(service.api("GET", "/api/users").status, 200)

    def test_from_a_template_when_the_filter_is_on(self):
        box = Sandbox()
        self.addCleanup(box.close)
        secret_file = box.write("secrets/session", SECRET + "\n")
        box.write("configuration.yml", config(box.users_path, session=f"  secret: {{{{ secret \"{secret_file}\" "
                                                                        f"| msquote }}}}\n"))
        env = {"X_AUTHELIA_CONFIG_FILTERS": "template"}
        result = box.run("-bootstrap", env=env)
        self.assertIn("✓ Bootstrap admin created using session.secret from Authelia config\n", result.stdout)
        service = box.start(env=env)
        self.assertEqual(service.api("GET", "/api/users").status, 200)

    def test_no_secret_seeds_nothing_and_says_how_to_make_a_token(self):
        box, result = self.sandbox("  name: authelia_session\n")
        self.assertNotIn("Bootstrap admin created", result.stdout)
        self.assertIn("⚠ No session secret was found: no bootstrap admin was created\n", result.stdout)
        self.assertIn("  Create a token instead: quorvane -db PATH token create NAME\n", result.stdout)
        self.assertEqual(box.query("SELECT token_hash FROM api_admins"), [("",)])

    def test_a_hash_of_the_empty_text_is_not_usable(self):
        box, _ = self.sandbox("  name: authelia_session\n")
        # What an older start stored from a missing secret: bcrypt of "".
        empty = "$2b$10$BWvU7CGs62G7b4vLwp1oGeX7FycZhz.WgKSIyfzaiv8/kVz5eJSra"
        with box.db() as conn:
            conn.execute("UPDATE api_admins SET token_hash = ? WHERE name = 'bootstrap_admin'", (empty,))
        box.write("configuration.yml", config(box.users_path))
        result = box.run("-bootstrap")
        self.assertIn("✓ Bootstrap admin created using session.secret from Authelia config\n", result.stdout)
        service = box.start()
        self.assertEqual(service.api("GET", "/api/users").status, 200)


if __name__ == "__main__":
    unittest.main()
