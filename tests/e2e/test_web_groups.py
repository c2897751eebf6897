"""The Groups pages in a real browser: the groups a page at a time with
their member counts, searched as one types; a group's members a page at a
time, adding them (with suggestions) and removing them, renaming (with the
merge question) and deleting (with the number of users it touches)."""

import json
import unittest

try:
    from selenium.webdriver.common.keys import Keys
except ImportError:  # the tests skip: browser.available() says why
    pass

from harness import insert_users
from test_users_api import FIXED_DIGEST
from test_web_page import UNAVAILABLE, PageTestCase


def group_list(*names):
    return json.dumps(list(names), ensure_ascii=False, separators=(",", ":"))


@unittest.skipIf(UNAVAILABLE, UNAVAILABLE)
class GroupsPagesTest(PageTestCase):
    """120 members of crew, 60 squads of two, and a few groups each test owns."""

    users = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rows = []
        for i in range(120):
            groups = ["crew", f"squad-{i % 60 + 1:02}"] + (["Équipe"] if i % 24 == 0 else [])
            rows.append((f"member-{i:03}", f"Member {i:03}", f"member{i:03}@example.org", group_list(*groups)))
        owned = {"tiny": ["member-000"], "alpha": ["a1", "a2", "a3"], "beta": ["b1", "a3"],
                 "doomed": ["d1", "d2", "d3"]}
        for name in ("a1", "a2", "a3", "b1", "d1", "d2", "d3"):
            groups = [group for group, members in owned.items() if name in members]
            rows.append((name, f"Owner {name}", f"{name}@example.org", group_list(*groups)))
        insert_users(cls.box, rows, FIXED_DIGEST, columns=("username", "displayname", "email", "groups"))
        with cls.box.db() as conn:
            conn.execute("UPDATE users SET groups = ? WHERE username = 'member-000'",
                         (group_list("crew", "squad-01", "Équipe", "tiny"),))

    def members(self, group):
        resp = self.service.api("GET", "/api/groups/" + group)
        return json.loads(resp.body)["members"] if resp.status == 200 else None

    def open_group(self, name, count_text):
        self.go("#/group/" + self.b.script("return encodeURIComponent(arguments[0])", name))
        self.b.wait_exact("#group-count", count_text)

    def group_rows(self):
        return self.texts("#group-rows td[data-label=Username] a")

    def test_groups_a_page_at_a_time_searched_as_one_types(self):
        summaries = json.loads(self.service.api("GET", "/api/groups?q=").body)
        total = len(summaries)
        self.assertGreater(total, 60)
        self.sign_in("#/groups")
        self.b.wait_exact("#groups-count", f"Groups 1\u201350 of {total}")
        names = self.texts("#groups-rows td[data-label=Group] a")
        self.assertEqual(names, [g["name"] for g in summaries[:50]])
        counts = self.texts("#groups-rows td[data-label=Members]")
        self.assertEqual(counts[names.index("crew")], "120 members")
        self.assertEqual(counts[names.index("squad-07")], "2 members")
        self.assertEqual(self.b.find("#groups-page").text, f"Page 1 of {-(-total // 50)}")
        self.b.screenshot("groups")
        self.b.assert_accessible("the groups, first page")
        self.b.find("#groups-next").click()
        self.b.wait_exact("#groups-count", f"Groups 51\u2013{min(100, total)} of {total}")
        self.assertEqual(self.texts("#groups-rows td[data-label=Group] a"), [g["name"] for g in summaries[50:100]])
        self.assertFalse(self.b.find("#groups-next").is_enabled())

        # The server searches, accents and letter case aside, while one types.
        self.b.find("#groups-q").send_keys("EQUIPE")
        self.b.wait_exact("#groups-count", "Groups 1\u20131 of 1")
        self.assertEqual(self.texts("#groups-rows td"), ["Équipe", "5 members", "Show users"])
        self.b.find("#groups-q").send_keys("-none")
        self.b.wait_text("#groups-rows td.empty", "No group name holds this text")
        self.assertEqual(self.b.find("#groups-count").text, "No groups shown.")
        self.b.assert_accessible("the groups with no match")
        self.b.find("#groups-q").clear()
        self.b.find("#groups-q").send_keys(Keys.ENTER)
        self.b.wait_exact("#groups-count", f"Groups 1\u201350 of {total}")
        self.b.find("#groups-q").send_keys("tiny", Keys.ENTER)
        self.b.wait_exact("#groups-count", "Groups 1\u20131 of 1")
        self.b.find("#groups-rows a[href='#/group/tiny']").click()
        self.b.wait_exact("#group-count", "1 member")
        self.assertEqual(self.b.driver.title, "Group tiny \u2013 Quorvane")

    def test_a_groups_members_a_page_at_a_time(self):
        self.sign_in()
        self.open_group("crew", "Members 1\u201350 of 120")
        self.assertEqual(self.group_rows(), [f"member-{i:03}" for i in range(50)])
        row = self.b.find("#group-rows tr")
        self.assertEqual([c.text for c in row.find_elements("css selector", "td")],
                         ["member-000", "Member 000", "member000@example.org", "Enabled", "Remove"])
        self.b.full_page_screenshot("group", max_height=1400)
        self.b.assert_accessible("a group's page")
        self.b.driver.set_window_size(390, 844)
        self.b.assert_accessible("a group's page on a phone-sized screen")
        self.b.driver.set_window_size(1280, 900)
        self.b.find("#group-next").click()
        self.b.wait_exact("#group-count", "Members 51\u2013100 of 120")
        self.assertEqual(self.group_rows()[0], "member-050")
        self.b.find("#group-last").click()
        self.b.wait_exact("#group-count", "Members 101\u2013120 of 120")
        self.assertEqual(len(self.group_rows()), 20)
        self.assertFalse(self.b.find("#group-next").is_enabled())
        self.b.find("#group-first").click()
        self.b.wait_exact("#group-count", "Members 1\u201350 of 120")

    def test_add_a_member_from_the_suggestions_and_remove_them(self):
        self.sign_in()
        self.open_group("tiny", "1 member")
        field = self.b.find("#group-new-member")
        field.send_keys("member 11")  # the display name: as the users list's search finds it
        self.b.wait(lambda: [o.get_attribute("value") for o in self.b.find_all("#member-suggestions option")]
                    == [f"member-{i}" for i in range(110, 120)], what="the suggestions")
        option = self.b.find("#member-suggestions option")
        self.b.assert_accessible("a group's page with members suggested")
        self.assertEqual(option.get_attribute("label"), "Member 110 \u00b7 member110@example.org")
        field.clear()
        field.send_keys("member-115", Keys.ENTER)
        self.notice("Added member-115 to group tiny.")
        self.b.wait_exact("#group-count", "2 members")
        self.assertEqual(self.group_rows(), ["member-000", "member-115"])
        self.assertEqual(self.members("tiny"), ["member-000", "member-115"])
        self.assertEqual(self.b.find("#group-new-member").get_attribute("value"), "")

        self.b.find("#group-new-member").send_keys("nobody-here", Keys.ENTER)
        self.assertIn('User not found: "nobody-here"', self.notice("failed"))
        self.b.assert_accessible("a group's page with a refused member")
        self.assertEqual(self.members("tiny"), ["member-000", "member-115"])

        self.b.find("#group-rows button[aria-label='Remove member-115 from group tiny']").click()
        self.notice("Removed member-115 from group tiny.")
        self.b.wait_exact("#group-count", "1 member")
        self.assertEqual(self.members("tiny"), ["member-000"])
        self.assertEqual(self.api_user("member-115")["groups"], ["crew", "squad-56"])

    def test_rename_and_the_merge_question(self):
        self.sign_in()
        self.open_group("alpha", "3 members")
        self.b.find("#group-new-name").send_keys("a,b", Keys.ENTER)
        self.assertIn("may not hold", self.notice("cannot be renamed"))
        self.b.find("#group-new-name").clear()
        self.b.find("#group-new-name").send_keys("gamma", Keys.ENTER)
        self.notice("Renamed group alpha to gamma on its 3 members.")
        self.b.wait(lambda: self.b.driver.current_url.endswith("#/group/gamma"), what="the renamed group")
        self.b.wait_exact("#group-title", "Group gamma")
        self.assertEqual(self.members("gamma"), ["a1", "a2", "a3"])
        self.assertIsNone(self.members("alpha"))

        # A taken name asks before merging, saying what each group holds.
        self.b.wait_exact("#group-count", "3 members")
        self.b.find("#group-new-name").send_keys("beta", Keys.ENTER)
        self.b.wait_visible("#confirm")
        self.assertEqual(self.b.find("#confirm-title").text, "Merge group gamma into beta?")
        self.assertEqual(self.b.find("#confirm-text").text,
                         "Group beta exists already, with 2 members. Merging gives its 3 members group beta "
                         "instead of gamma; users in both keep beta once. Group gamma is gone afterwards.")
        self.assertEqual(self.b.find("#confirm-ok").text, "Merge into beta")
        self.b.screenshot("group-merge")
        self.b.assert_accessible("a group's page asking whether to merge")
        self.close_dialog()
        self.assertEqual((self.members("gamma"), self.members("beta")), (["a1", "a2", "a3"], ["a3", "b1"]))

        self.b.find("#group-rename button[type=submit]").click()
        self.b.wait_visible("#confirm-ok").click()
        self.notice("Merged group gamma into beta: it now has 4 members.")
        self.b.wait_exact("#group-title", "Group beta")
        self.b.wait_exact("#group-count", "4 members")
        self.assertEqual(self.members("beta"), ["a1", "a2", "a3", "b1"])
        self.assertEqual(self.api_user("a3")["groups"], ["beta"])

    def test_delete_asks_with_the_number_of_users_it_touches(self):
        self.sign_in()
        self.open_group("doomed", "3 members")
        self.b.find("#group-delete").click()
        self.b.wait_visible("#confirm")
        self.assertEqual(self.b.find("#confirm-title").text, "Delete group doomed?")
        self.assertEqual(self.b.find("#confirm-text").text,
                         "Group doomed is taken from all 3 users that have it; the users themselves stay. "
                         "This cannot be undone.")
        self.assertEqual(self.b.script("return document.activeElement.id"), "confirm-cancel")
        self.b.screenshot("group-delete-confirm")
        self.b.assert_accessible("a group's page asking whether to delete it")
        self.b.script("return document.activeElement").send_keys(Keys.ESCAPE)
        self.b.wait(lambda: not self.b.find("#confirm").is_displayed(), what="the dialog to close")
        self.assertEqual(self.members("doomed"), ["d1", "d2", "d3"])

        self.b.find("#group-delete").click()
        self.b.wait_visible("#confirm-ok").click()
        self.notice("Deleted group doomed: taken from 3 users.")
        self.b.wait(lambda: self.b.driver.current_url.endswith("#/groups"), what="the groups")
        self.assertIsNone(self.members("doomed"))
        self.assertIsNotNone(self.api_user("d1"))
        self.b.wait_text("#groups-count", "Groups 1\u2013")
        self.assertNotIn("doomed", self.texts("#groups-rows td[data-label=Group] a"))

    def test_a_new_group_begins_with_its_first_member(self):
        self.sign_in("#/groups")
        self.b.wait_text("#groups-count", "Groups 1\u2013")
        self.b.find("#groups-new-name").send_keys("team]", Keys.ENTER)
        self.assertIn("may not hold", self.notice("cannot be created"))
        self.b.find("#groups-new-name").clear()
        self.b.find("#groups-new-name").send_keys("fresh team", Keys.ENTER)
        self.b.wait_exact("#group-count", "No members.")
        self.assertTrue(self.b.driver.current_url.endswith("#/group/fresh%20team"), self.b.driver.current_url)
        self.assertEqual(self.b.find("#group-rows td.empty").text,
                         "No user is in group fresh team yet: add a member to create it.")
        self.assertFalse(self.b.find("#group-manage").is_displayed())
        self.b.assert_accessible("the page of a group without members")
        self.b.find("#group-new-member").send_keys("member-001", Keys.ENTER)
        self.notice("Added member-001 to group fresh team.")
        self.b.wait_exact("#group-count", "1 member")
        self.assertTrue(self.b.find("#group-manage").is_displayed())
        self.assertEqual(self.members("fresh%20team"), ["member-001"])

    def test_group_names_that_are_url_syntax_or_html(self):
        names = ["a/b?c#d%e&f=g", "<img src=x onerror=alert(7)>", "..", "Zoë & co"]
        rows = [(f"odd-{i}", "Odd", "odd@example.org", group_list("odd", name)) for i, name in enumerate(names)]
        rows.append((".", "Odd", "odd@example.org", group_list("odd")))  # a path step, as a member to take out
        insert_users(self.box, rows, FIXED_DIGEST, columns=("username", "displayname", "email", "groups"))
        self.sign_in()
        self.b.script("window.alert = () => { window.alerted = true; }")
        for i, name in enumerate(names):
            with self.subTest(name=name):
                self.go("#/groups")
                self.b.find("#groups-q").clear()
                self.b.find("#groups-q").send_keys(name, Keys.ENTER)
                link = self.b.wait(lambda: next((a for a in self.b.find_all("#groups-rows td[data-label=Group] a")
                                                 if a.text == name), False), what=f"group {name}")
                link.click()
                self.b.wait_exact("#group-count", "1 member")
                self.assertEqual(self.b.find("#group-title").text, f"Group {name}")
                self.b.find("#group-new-member").send_keys(".", Keys.ENTER)
                self.notice(f"Added . to group {name}.")
                self.b.wait_exact("#group-count", "2 members")
                self.b.find(f"#group-rows button[aria-label='Remove . from group {name}']").click()
                self.notice(f"Removed . from group {name}.")
                self.b.wait_exact("#group-count", "1 member")
                self.b.find("#group-new-name").send_keys(f"{name}-2", Keys.ENTER)
                self.notice(f"Renamed group {name} to {name}-2 on its 1 member.")
                self.b.wait_exact("#group-title", f"Group {name}-2")
                self.assertEqual(self.api_user(f"odd-{i}")["groups"], ["odd", f"{name}-2"])
                self.b.wait_exact("#group-count", "1 member")
                self.b.find("#group-delete").click()
                self.b.wait_visible("#confirm-ok").click()
                self.notice(f"Deleted group {name}-2: taken from 1 user.")
                self.assertEqual(self.api_user(f"odd-{i}")["groups"], ["odd"])
        self.assertEqual(json.loads(self.service.api("GET", "/api/users/username?username=.").body)["groups"],
                         ["odd"])
        self.assertIsNone(self.b.script("return window.alerted"))


if __name__ == "__main__":
    unittest.main()
