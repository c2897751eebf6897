#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "authelia/entry_cache.hpp"
#include "authelia/natural_order.hpp"
#include "authelia/users_file.hpp"
#include "authelia/users_state.hpp"
#include "users_support.hpp"

namespace quorvane::authelia {
namespace {

using testing::makeUser;

// Expected without quotes in the output: the dollar signs, commas and equals signs inside it have
// no special meaning in a plain block value.
constexpr const char* kArgon2 =
    "$argon2id$v=19$m=65536,t=3,p=4$BpLnfgDsc2WD8F2q$o/vzA4myCqZZ36bUGsDY//8mKUYNZZaR0t4MFFSs+iM";

// The braces matter: a bare "users:" would load as null and not as a mapping without entries.
TEST(UsersFileWriter, NoUsersIsAnEmptyMapping) { EXPECT_EQ(writeUsersFile({}), "users: {}\n"); }

TEST(UsersFileWriter, OneUserWithGroups) {
  EXPECT_EQ(writeUsersFile({makeUser("alice", "Alice Example", kArgon2, "alice@example.org",
                                     {"admins", "dev"})}),
            std::string("users:\n"
                        "    alice:\n"
                        "        displayname: Alice Example\n"
                        "        password: ") +
                kArgon2 +
                "\n"
                "        email: alice@example.org\n"
                "        groups:\n"
                "            - admins\n"
                "            - dev\n");
}

// Shows the forms that are easy to confuse: no groups is [], while one group with an empty name is
// a list item of "". The password y is quoted because YAML 1.1 counts it among the booleans, and x
// is not. Carol is enabled and has no disabled key.
TEST(UsersFileWriter, EmptyGroupListsDisabledUsersAndEmptyGroupNames) {
  EXPECT_EQ(writeUsersFile({makeUser("bob", "Bob", "x", "", {}, true),
                            makeUser("carol", "Carol", "y", "c@example.org", {""})}),
            "users:\n"
            "    bob:\n"
            "        displayname: Bob\n"
            "        password: x\n"
            "        email: \"\"\n"
            "        groups: []\n"
            "        disabled: true\n"
            "    carol:\n"
            "        displayname: Carol\n"
            "        password: \"y\"\n"
            "        email: c@example.org\n"
            "        groups:\n"
            "            - \"\"\n");
}

TEST(UsersFileWriter, EntriesFollowTheNaturalOrderOfUsernames) {
  const std::string file =
      writeUsersFile({makeUser("alice"), makeUser("user10"), makeUser("Bob"), makeUser("user2")});
  // The position equals the length of the header line, so Bob comes directly after it. Upper case
  // sorts before lower case.
  EXPECT_EQ(file.find("    Bob:"), std::string("users:\n").size());
  EXPECT_LT(file.find("    Bob:"), file.find("    alice:"));
  EXPECT_LT(file.find("    alice:"), file.find("    user2:"));
  // Digits compare by value, 2 before 10; a plain byte comparison would put user10 first.
  EXPECT_LT(file.find("    user2:"), file.find("    user10:"));
}

// Usernames that are all ASCII are sorted as bytes, others as code points:
// one non-ASCII username among them must not change the order of the rest.
TEST(UsersFileWriter, OneNonAsciiUsernameKeepsTheOrderOfTheOthers) {
  // The names mix leading zeros (x0009, x9, x010), letter case, and punctuation next to letters
  // and digits, where two ways of comparing could easily disagree.
  const std::vector<std::string> names = {"user10", "user2", "user02", "a-b",   "ab", "Ab",
                                          "a1b",    "a1.",   "_svc",   "x0009", "x9", "x010",
                                          "z~",     "z_",    "z0",     "zz",    "z ", "user1.5"};
  const auto positions = [](const std::string& file, const std::vector<std::string>& keys) {
    std::vector<std::pair<std::size_t, std::string>> found;
    // The line break and indent in front and the colon behind tie a match to a whole key, not to a
    // part of a longer one.
    for (const auto& key : keys) found.emplace_back(file.find("\n    " + key + ":"), key);
    std::sort(found.begin(), found.end());
    std::vector<std::string> order;
    for (const auto& entry : found) order.push_back(entry.second);
    return order;
  };
  std::vector<UserEntry> ascii;
  for (const auto& name : names) ascii.push_back(makeUser(name));
  std::vector<UserEntry> mixed = ascii;
  mixed.push_back(makeUser("zoë"));
  // Only the names in the list are looked up in both files, so the added zoë affects the result
  // solely through the order of the others.
  EXPECT_EQ(positions(writeUsersFile(ascii), names), positions(writeUsersFile(mixed), names));
}

// A large table is sorted in parts on several cores and written by the
// entry cache in parts too: the order is the one a sort on one thread gives,
// and the text what appending the entries in that order gives, for ASCII
// names and for names that are not.
TEST(UsersFileWriter, ALargeTableSortedAndWrittenInPartsIsAsOnOneThread) {
  for (const std::string extra : {"", "zoë"}) {
    std::vector<UserEntry> users;
    for (int i = 0; i < 30000; ++i) {
      // Names whose natural order is not their byte order: digits of every
      // length, letters of both cases, punctuation.
      const int n = (i * 7919) % 30011;
      users.push_back(makeUser((n % 3 == 0 ? "User" : "user") + std::to_string(n % 97) +
                                   (n % 2 == 0 ? "." : "-") + std::to_string(n) + extra,
                               "User " + std::to_string(i), kArgon2));
    }
    std::vector<std::vector<std::string_view>> groups(users.size());
    std::vector<UserView> views;
    for (const UserEntry& user : users) {
      views.push_back({user.username, user.displayName, user.password, user.email,
                       groups[views.size()], false, nullptr});
    }
    std::vector<std::size_t> expected(views.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
      return naturalLess(views[a].username, views[b].username);
    });
    const std::vector<std::size_t> order = naturalOrder(views);
    ASSERT_EQ(order, expected) << "extra " << extra;
    std::string text = "users:\n";
    for (const std::size_t i : expected) appendUserEntry(text, views[i]);
    EXPECT_EQ(writeUsersFile(users), text) << "extra " << extra;
    EntryCache cache;
    std::string cached;
    ASSERT_TRUE(cache.write(views, order, testing::appendingTo(cached)));
    EXPECT_EQ(cached, text) << "extra " << extra;
    EXPECT_EQ(cache.stateEntries(), UsersState::of("/u.yml", views).entries);
  }
}

// The pieces a large file is written in make up the whole text, and an error
// from the receiver ends the writing with that error.
TEST(UsersFileWriter, WritesLargeFilesInPiecesAndStopsAtTheFirstError) {
  const std::vector<std::string_view> groups = {"staff", "dev"};
  std::vector<UserEntry> users;
  std::vector<UserView> views;
  for (int i = 0; i < 20000; ++i) {
    users.push_back(makeUser("user" + std::to_string(i), "User", "$argon2id$x", "u@example.org",
                             {"staff", "dev"}, i % 7 == 0));
  }
  // The views are made once users has stopped growing, since a push_back that reallocates moves
  // the strings that earlier views would refer to.
  for (const UserEntry& user : users) {
    views.push_back(
        {user.username, user.displayName, user.password, user.email, groups, user.disabled});
  }
  std::string joined;
  int pieces = 0;
  auto whole = writeUsersFile(views, [&](std::string_view piece) {
    joined.append(piece);
    ++pieces;
    return platform::success();
  });
  ASSERT_TRUE(whole);
  // Guards the test itself: with a single piece, the joined text would prove nothing about
  // splitting.
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(joined, writeUsersFile(users));

  int calls = 0;
  // The return type is spelled out because the lambda returns a platform::Error, which would
  // otherwise be deduced as its type.
  auto failed = writeUsersFile(views, [&](std::string_view) -> platform::Status {
    ++calls;
    return platform::Error("disk full");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  // One call means that no further piece is offered after the receiver has failed.
  EXPECT_EQ(calls, 1);
}

// The order kept from the last users serves only the same usernames at the
// same positions; any other set or arrangement is sorted again.
TEST(UsersFileWriter, AKeptOrderServesOnlyTheSameUsernames) {
  std::vector<std::string> names = {"user10", "user2", "alice", "Bob", "user1"};
  // Captures names by reference, so each call builds views of the names as they are at that
  // moment, after the changes below.
  const auto views = [&names] {
    std::vector<UserView> out;
    for (const auto& name : names) out.push_back({name, "", "", "", {}, false, nullptr});
    return out;
  };
  NaturalOrderCache cache;
  // Each number is an index into names: Bob is 3, alice 2, user1 4, user2 1 and user10 0. The
  // second call repeats the same names and must give the same answer.
  EXPECT_EQ(cache.orderOf(views()), (std::vector<std::size_t>{3, 2, 4, 1, 0}));
  EXPECT_EQ(cache.orderOf(views()), (std::vector<std::size_t>{3, 2, 4, 1, 0}));
  std::swap(names[0], names[1]);
  EXPECT_EQ(cache.orderOf(views()), naturalOrder(views()));
  // The count stays at five and a single name differs, so comparing sizes would not be enough to
  // reject the kept order.
  names[4] = "user3";
  EXPECT_EQ(cache.orderOf(views()), naturalOrder(views()));
  names.pop_back();
  EXPECT_EQ(cache.orderOf(views()), naturalOrder(views()));
  names = {"c", "ab"};
  EXPECT_EQ(cache.orderOf(views()), (std::vector<std::size_t>{1, 0}));
  names = {"ca", "b"};  // the same characters, split elsewhere
  EXPECT_EQ(cache.orderOf(views()), naturalOrder(views()));
}

// Unquoted, true would load as a boolean and "a: b" as a nested mapping, and a line break cannot
// stand in a simple key, so it is escaped. The order follows the usernames, not their written
// form: a double quote sorts before a single quote as a byte, yet 'a: b' comes before "true".
TEST(UsersFileWriter, UsernamesThatAreNoPlainTextAreQuoted) {
  EXPECT_EQ(writeUsersFile({makeUser("true"), makeUser("a: b"), makeUser("x\ny")}),
            "users:\n"
            "    'a: b':\n"
            "        displayname: \"\"\n"
            "        password: \"\"\n"
            "        email: \"\"\n"
            "        groups: []\n"
            "    \"true\":\n"
            "        displayname: \"\"\n"
            "        password: \"\"\n"
            "        email: \"\"\n"
            "        groups: []\n"
            "    \"x\\ny\":\n"
            "        displayname: \"\"\n"
            "        password: \"\"\n"
            "        email: \"\"\n"
            "        groups: []\n");
}

// 128 bytes is the last length written as a simple key; 129 switches to the "? " form. The three
// spaces after the colon bring displayname to column 8, in line with the keys that follow and with
// those of other entries.
TEST(UsersFileWriter, UsernamesOver128BytesAreExplicitKeys) {
  const std::string limit(128, 'a');
  const std::string over(129, 'b');
  EXPECT_EQ(writeUsersFile({makeUser(limit, "A"), makeUser(over, "B", "p", "e", {"g"}, true)}),
            "users:\n"
            "    " +
                limit +
                ":\n"
                "        displayname: A\n"
                "        password: \"\"\n"
                "        email: \"\"\n"
                "        groups: []\n"
                "    ? " +
                over +
                "\n"
                "    :   displayname: B\n"
                "        password: p\n"
                "        email: e\n"
                "        groups:\n"
                "            - g\n"
                "        disabled: true\n");
}

// The ": " inside the name calls for quotes in the explicit form too. A block value under such a
// key is indented by 12 spaces, as it is under a simple one.
TEST(UsersFileWriter, ExplicitKeysAreQuotedLikeAnyUsername) {
  const std::string over = std::string(130, 'c') + ": x";
  EXPECT_EQ(writeUsersFile({makeUser(over, "line\nfeed")}),
            "users:\n"
            "    ? '" +
                over +
                "'\n"
                "    :   displayname: |-\n"
                "            line\n"
                "            feed\n"
                "        password: \"\"\n"
                "        email: \"\"\n"
                "        groups: []\n");
}

// The header tells how the text ends: | keeps the final line feed, and |- says there is none. The
// text that opens with a line break also states its indent, 4 columns beyond the dash at column
// 12, so its lines start at column 16; its blank line gets no spaces.
TEST(UsersFileWriter, MultiLineValuesAreLiteralBlocksIndentedBelowTheirKey) {
  EXPECT_EQ(writeUsersFile({makeUser("u", "first\nsecond\n", "p", "e", {"two\nlines", "\nlead"})}),
            "users:\n"
            "    u:\n"
            "        displayname: |\n"
            "            first\n"
            "            second\n"
            "        password: p\n"
            "        email: e\n"
            "        groups:\n"
            "            - |-\n"
            "                two\n"
            "                lines\n"
            "            - |4-\n"
            "\n"
            "                lead\n");
}

// The value is 10003 characters on one line. A plain text folded at single spaces reads back
// unchanged, so only a look at the written file can show a fold.
TEST(UsersFileWriter, LongValuesAreNeverFolded) {
  std::string longText;
  for (int i = 0; i < 2000; ++i) longText += "word ";
  longText += "end";
  const std::string file = writeUsersFile({makeUser("u", longText)});
  EXPECT_NE(file.find("        displayname: " + longText + "\n"), std::string::npos);
}

// Expects the UTF-8 bytes themselves and no escapes. The @ in the email needs no quotes because it
// is reserved only at the start of a plain text.
TEST(UsersFileWriter, NonAsciiTextsAreWrittenAsTheyAre) {
  EXPECT_EQ(writeUsersFile({makeUser("jörg", "Jörg Müller", "p", "j@例え.jp", {"Разработка"})}),
            "users:\n"
            "    jörg:\n"
            "        displayname: Jörg Müller\n"
            "        password: p\n"
            "        email: j@例え.jp\n"
            "        groups:\n"
            "            - Разработка\n");
}

// YAML forbids tabs as indentation, so even a group that starts with a tab must not put one first
// on a line.
TEST(UsersFileWriter, EveryLineEndsWithALineFeedAndNoTabIndents) {
  const std::string file = writeUsersFile(
      {makeUser("a\tb", "x\ty", "p", "e", {"\ttab\nline"}), makeUser("z", "", "", "", {"q"})});
  // Has to stop the test, as back() on an empty string is undefined.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(file.find("\n\t"), std::string::npos);
  // None of the texts holds three dashes, so a match could only be a document marker.
  EXPECT_EQ(file.find("---"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::authelia
