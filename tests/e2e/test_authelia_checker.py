"""The users file checker against the files Authelia 4.39 takes and refuses,
with Authelia's own messages (internal/authentication/file_user_provider*.go
and its tests). The property tests trust it: it must catch each rule."""

import unittest

from authelia_checker import check_text, settings_config

DIGEST = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA"
SHA512 = ("$6$rounds=500000$jgiCMRyGXzoqpxS3$w2pJeZnnH8bwW3zzvoMWtTRfQYsHbWbD/hquuQ5vUeIyl9gdwBIt6RWk2S6afBA0"
          "DPakbeWgD/4SZPiS0hYtU/")


def user(name, email="", extra_lines="", password=DIGEST, displayname="N"):
    text = f"  {name}:\n    displayname: {displayname}\n    password: '{password}'\n"
    if email:
        text += f"    email: '{email}'\n"
    return text + "".join(f"    {line}\n" for line in extra_lines.splitlines())


def users(*entries):
    return "users:\n" + "".join(entries)


DECODE = "error decoding the authentication database: "
LOAD = "error loading authentication database: "


class CheckerTest(unittest.TestCase):
    def assertLoads(self, config, text):
        self.assertEqual(check_text(config, text), (0, ""))

    def assertRefused(self, config, text, message):
        self.assertEqual(check_text(config, text), (1, message))

    def test_files_authelia_takes(self):
        plain = settings_config()
        both = settings_config(True, True, {"level": ("integer", False), "tags": ("string", True)})
        for config, text in [
            (plain, users(user("alice", "alice@example.org"))),
            (plain, users(user("JMuller"), user("bob", "alice@example.org"), user("carol", "Alice@Example.org"))),
            (both, users(user("alice", "alice@example.org", "website: https://example.org/a%20b\n"
                                                            "locale: zh-Hant-TW\nextra:\n  level: 3\n"
                                                            "  tags: [a, 7]"),
                         user("bob", "BOB@x.org"), user("carol@x.org", "carol@x.org"))),
            (plain, users(user("old", password="{CRYPT}" + SHA512))),
            (plain, users(user("loc", extra_lines="locale: en-u-ca-gregory"))),
            (plain, users(user("opaque", extra_lines="website: 'http:x'"))),
        ]:
            with self.subTest(text=text):
                self.assertLoads(config, text)

    def test_attributes_authelia_refuses(self):
        plain = settings_config(extra={"level": ("integer", False), "tags": ("string", True)})
        for lines, message in [
            ("website: 'https://example.org/100%'",
             "error occurred parsing user details for 'alice': failed to parse the website attribute with value "
             "'https://example.org/100%': parse \"https://example.org/100%\": invalid URL escape \"%\""),
            ("picture: 'http://x.org/a%g1'",
             "error occurred parsing user details for 'alice': failed to parse the picture attribute with value "
             "'http://x.org/a%g1': parse \"http://x.org/a%g1\": invalid URL escape \"%g1\""),
            ("profile: 'ftp://x.org/'",
             "error occurred parsing user details for 'alice': failed to parse the profile attribute with value "
             "'ftp://x.org/': invalid URL scheme 'ftp' for profile attribute"),
            ("website: 'http://[example.org]/'",
             "error occurred parsing user details for 'alice': failed to parse the website attribute with value "
             "'http://[example.org]/': parse \"http://[example.org]/\": invalid IPv6 host"),
            ("locale: zz",
             "error occurred parsing user details for 'alice': failed to parse the locale attribute with value "
             "'zz': language: subtag \"zz\" is well-formed but unknown"),
            ("locale: en-abcde",
             "error occurred parsing user details for 'alice': failed to parse the locale attribute with value "
             "'en-abcde': language: subtag \"abcde\" is well-formed but unknown"),
            ("extra:\n  other: x",
             "error occurred validating extra attributes for user 'alice': attribute 'other' is unknown"),
            ("extra:\n  level: '7'",
             "error occurred validating extra attributes for user 'alice': attribute 'level' has the known type "
             "'string' but 'integer' is the expected type"),
            ("extra:\n  tags: a",
             "error occurred validating extra attributes for user 'alice': attribute 'tags' has the type "
             "'string' but '[]string' is the expected type"),
            ("extra:\n  level: {a: 1}",
             "error occurred validating extra attributes for user 'alice': attribute 'level' has the unknown "
             "type 'map[string]interface {}'"),
        ]:
            with self.subTest(lines=lines):
                self.assertRefused(plain, users(user("alice", extra_lines=lines)), DECODE + message)

    def test_passwords_and_the_schema(self):
        plain = settings_config()
        self.assertRefused(plain, "", "error reading the authentication database: no file content")
        self.assertRefused(plain, "users: {}\n",
                           "error reading the authentication database: could not validate the schema: users: "
                           "non zero value required")
        self.assertRefused(plain, users(user("alice", password="")),
                           "error reading the authentication database: could not validate the schema: password: "
                           "non zero value required")
        self.assertRefused(plain, users(user("alice", password="secret")),
                           DECODE + "error occurred decoding the password hash for 'alice': provided encoded hash "
                           "has an invalid format: the digest doesn't begin with the delimiter '$' and is not one "
                           "of the other understood formats")
        self.assertRefused(plain, users(user("alice", password="$argon2id$v=19$m65536,t3,p2$c2FsdA$a2V5")),
                           DECODE + "error occurred decoding the password hash for 'alice': argon2 decode error: "
                           "parameter pair 'm65536' is not properly encoded: does not contain kv separator '='")
        self.assertRefused(plain, users(user("alice", extra_lines="disabled: maybe")),
                           "error reading the authentication database: could not parse the YAML database: yaml: "
                           "unmarshal errors:\n  line 5: cannot unmarshal !!str `maybe` into bool")
        self.assertLoads(plain, users(user("alice", extra_lines="disabled: 'yes'")))  # yaml.v3 takes yes

    def test_search_settings(self):
        ci = settings_config(case_insensitive=True)
        email = settings_config(email=True)
        self.assertRefused(ci, users(user("JMuller")),
                           LOAD + "username 'JMuller' is not lowercase but this is required when case-insensitive "
                           "search is enabled")
        self.assertRefused(ci, users(user("alice@example.org"), user("bob", "Alice@Example.org")),
                           LOAD + "username 'alice@example.org' is configured as an email for user with username "
                           "'bob' which isn't allowed when case-insensitive search is enabled")
        self.assertRefused(email, users(user("alice", "alice@example.org"), user("bob", "ALICE@example.org")),
                           LOAD + "email 'alice@example.org' is configured for for more than one user (users are "
                           "'bob', 'alice') which isn't allowed when email search is enabled")
        self.assertRefused(email, users(user("carol@x.org"), user("dave", "Carol@x.org")),
                           LOAD + "email 'carol@x.org' is also a username which isn't allowed when email search "
                           "is enabled")

    def test_every_refusal(self):
        config = settings_config(case_insensitive=True, email=True)
        text = users(user("Alice"), user("bob", "b@x.org"), user("carol", "B@X.org"),
                     user("dave", extra_lines="locale: zz"))
        status, output = check_text(config, text, every=True)
        self.assertEqual(status, 1)
        self.assertEqual([line.split("\t")[0] for line in output.splitlines()], ["Alice", "bob", "carol", "dave"])


if __name__ == "__main__":
    unittest.main()
