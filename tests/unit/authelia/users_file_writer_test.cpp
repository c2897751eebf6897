#include <gtest/gtest.h>

#include "authelia/users_file.hpp"
#include "users_support.hpp"

namespace quorvane::authelia {
namespace {

using testing::makeUser;

constexpr const char* kArgon2 =
    "$argon2id$v=19$m=65536,t=3,p=4$BpLnfgDsc2WD8F2q$o/vzA4myCqZZ36bUGsDY//8mKUYNZZaR0t4MFFSs+iM";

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
  EXPECT_EQ(file.find("    Bob:"), std::string("users:\n").size());
  EXPECT_LT(file.find("    Bob:"), file.find("    alice:"));
  EXPECT_LT(file.find("    alice:"), file.find("    user2:"));
  EXPECT_LT(file.find("    user2:"), file.find("    user10:"));
}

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

TEST(UsersFileWriter, LongValuesAreNeverFolded) {
  std::string longText;
  for (int i = 0; i < 2000; ++i) longText += "word ";
  longText += "end";
  const std::string file = writeUsersFile({makeUser("u", longText)});
  EXPECT_NE(file.find("        displayname: " + longText + "\n"), std::string::npos);
}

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

TEST(UsersFileWriter, EveryLineEndsWithALineFeedAndNoTabIndents) {
  const std::string file = writeUsersFile(
      {makeUser("a\tb", "x\ty", "p", "e", {"\ttab\nline"}), makeUser("z", "", "", "", {"q"})});
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(file.find("\n\t"), std::string::npos);
  EXPECT_EQ(file.find("---"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::authelia
