"""GET /api/users?q= ignores letter case and accents: the canonical
decomposition without the combining marks, then simple case folding, on the
username, the display name and the e-mail address; paging as before."""

import json
import subprocess
import unittest
import urllib.parse

from harness import insert_users
from test_user_management import ManagedService


class SearchFoldingTest(ManagedService):
    def setUp(self):
        super().setUp()
        # alice, bob imported.
        insert_users(self.box, [
            ("therese", "Thérèse Martin", "t.martin@example.org", "[]", 0),
            ("tmuller", "Tomás Müller", "muller@example.org", "[]", 0),
            ("hmueller", "Hans Mueller", "HM@example.org", "[]", 0),
            ("jana", "Jana Straße", "jana@example.org", "[]", 0),
            ("kstrasse", "Karl Strasse", "karl@example.org", "[]", 0),
            ("zoe", "Zoë", "zoë@bücher.example", "[]", 0),
            # A decomposed e with its accent as its own character.
            ("renee", "Rene\u0301e", "renee@example.org", "[]", 0)])

    def names(self, q, extra=""):
        resp = self.service.api("GET", "/api/users?q=" + urllib.parse.quote(q) + extra)
        self.assertEqual(resp.status, 200, resp)
        return [u["username"] for u in json.loads(resp.body)]

    def test_case_and_accents_aside(self):
        cases = [
            ("therese", ["therese"]),
            ("THÉRÈSE", ["therese"]),
            ("Thérèse", ["therese"]),
            ("muller", ["tmuller"]),
            ("MULLER", ["tmuller"]),
            ("müller", ["tmuller"]),
            ("tomas", ["tmuller"]),
            ("straße", ["jana"]),
            ("STRASSE", ["kstrasse"]),  # simple folding: ß is not ss
            ("strasse", ["kstrasse"]),
            ("ẞ", ["jana"]),  # the capital sharp s folds to ß
            ("zoe", ["zoe"]),
            ("bucher", ["zoe"]),  # in the e-mail address
            ("renée", ["renee"]),
            ("renee", ["renee"]),
            ("e\u0301e", ["renee"]),
            ("hm@", ["hmueller"]),
        ]
        for q, expected in cases:
            with self.subTest(q=q):
                self.assertEqual(self.names(q), expected)

    def test_paging_and_the_count_follow_the_folded_match(self):
        resp = self.service.api("GET", "/api/users?q=" + urllib.parse.quote("MÜLLER") + "&limit=1")
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("X-Total-Count"), "1")
        resp = self.service.api("GET", "/api/users?q=STRASSE&limit=1")
        self.assertEqual(resp.header("X-Total-Count"), "1")
        self.assertEqual(self.names("E", "&limit=2&offset=1"), ["bob", "hmueller"])

    def test_changes_made_with_sqlite3_are_searched_at_once(self):
        self.assertEqual(self.names("martin"), ["therese"])
        self.assertEqual(self.names("muller"), ["tmuller"])
        for sql in ("UPDATE users SET displayname = 'Zed Quux', email = 'z@example.org' "
                    "WHERE username = 'therese'",
                    "DELETE FROM users WHERE username = 'tmuller'",
                    "INSERT INTO users (username, displayname, email, password_hash) "
                    "VALUES ('neu', 'Neue Quüx', 'neu@example.org', 'h')"):
            done = subprocess.run(["sqlite3", self.box.db_path, sql], capture_output=True,
                                  text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.names("martin"), [])
        self.assertEqual(self.names("muller"), [])
        self.assertEqual(self.names("QUUX"), ["neu", "therese"])
        resp = self.service.api("GET", "/api/users?q=quux&limit=1")
        self.assertEqual(resp.header("X-Total-Count"), "2")
        self.assertEqual([u["display_name"] for u in json.loads(resp.body)], ["Neue Quüx"])


if __name__ == "__main__":
    unittest.main()
