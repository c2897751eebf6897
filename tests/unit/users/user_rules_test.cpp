#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "users/email_address.hpp"
#include "users/user_rules.hpp"

namespace quorvane::users {
namespace {

// One input and the exact message it must give.
struct RuleCase {
  std::string text;
  std::string error;  // empty: accepted
};

// Runs one rule over a table of cases. The rule comes as a function pointer, so any check from a
// string_view to a Status fits.
void expectRule(platform::Status (*check)(std::string_view), const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    const auto result = check(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(result) << c.text << ": " << result.error().message();
    } else {
      // Must be an ASSERT, since the next line reads the error. It leaves the helper, so the cases
      // after a wrongly accepted one are not run.
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().message(), c.error) << c.text;
    }
  }
}

TEST(UserRules, EmailIsOneAddressThatCannotCarryAnythingElse) {
  const std::string bad = "invalid email format";
  // Only the empty text has a message of its own; the other refusals share one. The local part may
  // have 64 bytes and not 65, and an address literal in brackets is taken as a domain.
  expectRule(checkEmail, {{"alice@example.org", ""},
                          {"a.b+tag@mail.example.org", ""},
                          {"o'brien@example.org", ""},
                          {"x@localhost", ""},
                          {"jürgen@bücher.de", ""},
                          {"", "email is required"},
                          {"no-at-sign", bad},
                          {"@example.org", bad},
                          {"alice@", bad},
                          {"a@b@example.org", bad},
                          {"v@x.org> NOTIFY=SUCCESS", bad},
                          {"<v@x.org>", bad},
                          {"a b@example.org", bad},
                          {"a@example.org\nX-Forged: 1", bad},
                          {"a@exa\rmple.org", bad},
                          {"\"quoted\"@example.org", bad},
                          {".a@example.org", bad},
                          {"a..b@example.org", bad},
                          {"a.@example.org", bad},
                          {"a@example..org", bad},
                          {"a@-example.org", bad},
                          {"a@example-.org", bad},
                          {"a@[127.0.0.1]", ""},
                          {"a@exa_mple.org", bad},
                          {std::string(65, 'a') + "@example.org", bad},
                          {std::string(64, 'a') + "@example.org", ""},
                          {"a@" + std::string(250, 'b') + ".org", bad}});
}

// The group list text cannot hold these names faithfully: "g,admins" would
// come back as the two groups g and admins; and nobody could tell an empty
// name or one with a control character apart, as docs/managing-users.md says.
TEST(UserRules, GroupNamesTheGroupListTextHoldsAsThemselves) {
  const std::string why = ": , \" [ and ] are not allowed, nor spaces at either end";
  const std::string control = ": control characters are not allowed";
  // Control characters are looked at before the ends of the name: "x\t" is refused for the tab,
  // not for white space at its end. The message escapes the name and shows at most 64 bytes of it,
  // so 70 letters and a comma appear as 64 letters and "...". The NUL case is built by count,
  // because a plain literal would end at the NUL and give an empty name.
  expectRule(
      checkGroupName,
      {{"admins", ""},
       {"two words", ""},
       {"dev-ops.eu_1", ""},
       {"équipe", ""},
       {"", "invalid group name \"\": a group name may not be empty"},
       {"tab\there", "invalid group name \"tab\\there\"" + control},
       {"a\nb", "invalid group name \"a\\nb\"" + control},
       {std::string(1, '\0'), "invalid group name \"\\x00\"" + control},
       {"x\t", "invalid group name \"x\\t\"" + control},
       {"del\x7f", "invalid group name \"del\\x7f\"" + control},
       {"next\xc2\x85line", "invalid group name \"next\xc2\x85line\"" + control},
       {"nbsp\xc2\xa0inside", ""},
       {"g,admins", "invalid group name \"g,admins\"" + why},
       {"a\"b", "invalid group name \"a\\\"b\"" + why},
       {"[x", "invalid group name \"[x\"" + why},
       {"x]", "invalid group name \"x]\"" + why},
       {" lead", "invalid group name \" lead\"" + why},
       {"trail ", "invalid group name \"trail \"" + why},
       {" ", "invalid group name \" \"" + why},
       {std::string(70, 'g') + ",", "invalid group name \"" + std::string(64, 'g') + "\"..." + why},
       {std::string(kMaxTextBytes, 'g'), ""},
       {std::string(kMaxTextBytes + 1, 'g'), "a group name is too long (max 65536 bytes)"}});
  EXPECT_EQ(checkDisplayName("").error().message(), "display_name is required");
  EXPECT_EQ(checkDisplayName(std::string(kMaxTextBytes + 1, 'd')).error().message(),
            "display_name is too long (max 65536 bytes)");
  // One space is a display name: only emptiness and length are checked in these cases.
  EXPECT_TRUE(checkDisplayName(" "));
}

TEST(ValidateUserCreate, BoundsEachTextAndTheGroups) {
  // The longest text that passes and the shortest that is too long; username, display name and
  // group name share this limit.
  const std::string longest(kMaxTextBytes, 'a');
  const std::string tooLong(kMaxTextBytes + 1, 'a');
  // One group too many. The entries are counted as given: these are all the same name "g" and
  // still refused, while 1000 of them pass below.
  const GroupNames manyGroups(std::vector<std::string>(kMaxGroupsPerUser + 1, "g"));
  // An overlong email gets the format message, not a length message like the other texts.
  const std::vector<std::pair<UserCreate, std::string>> cases = {
      {{longest, longest, "a@x", {std::string_view(longest)}}, ""},
      {{"a", "A", "a@x", GroupNames(std::vector<std::string>(kMaxGroupsPerUser, "g"))}, ""},
      {{tooLong, "A", "a@x", {}}, "username is too long (max 65536 bytes)"},
      {{"a", tooLong, "a@x", {}}, "display_name is too long (max 65536 bytes)"},
      {{"a", "A", "a@" + tooLong, {}}, "invalid email format"},
      {{"a", "A", "a@x", manyGroups}, "too many groups (max 1000)"},
      {{"a", "A", "a@x", {"g", std::string_view(tooLong)}},
       "a group name is too long (max 65536 bytes)"},
  };
  for (const auto& [user, message] : cases) {
    const auto valid = validateUserCreate(user);
    // An accepted user reads as an empty message, matching the empty text in the table.
    EXPECT_EQ(valid ? "" : valid.error().message(), message);
  }
}

// The group list text cannot hold these names faithfully: "g,admins" would
// come back as the two groups g and admins; an empty name or a control
// character is refused as on every route.
TEST(ValidateUserCreate, RefusesGroupNamesTheGroupListCannotHold) {
  const std::string why = ": , \" [ and ] are not allowed, nor spaces at either end";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g,admins", "invalid group name \"g,admins\"" + why},
      {"say \"hi\"", "invalid group name \"say \\\"hi\\\"\"" + why},
      {"[x", "invalid group name \"[x\"" + why},
      {"x]", "invalid group name \"x]\"" + why},
      {" lead", "invalid group name \" lead\"" + why},
      {"trail ", "invalid group name \"trail \"" + why},
      {" ", "invalid group name \" \"" + why},
      {"inner space", ""},
      {"", "invalid group name \"\": a group name may not be empty"},
      {"a\nb", "invalid group name \"a\\nb\": control characters are not allowed"},
      {"dev-ops_2 é", ""},
  };
  for (const auto& [group, message] : cases) {
    // The name under test comes second, after a good one, so a check that looked only at the first
    // group would be noticed.
    const auto valid = validateUserCreate({"a", "A", "a@x", {"ok", std::string_view(group)}});
    EXPECT_EQ(valid ? "" : valid.error().message(), message) << group;
  }
}

TEST(IsEmailAddress, TakesOneAddrSpecAndNothingAroundIt) {
  // Includes the limits that still pass: 64 bytes before the @ and 63 in one label of the domain.
  const std::vector<std::string> good = {
      "a@x",
      "alice@example.org",
      "first.last+tag@mail.example.co.uk",
      "o'brien@example.org",
      "!#$%&'*+-/=?^_`{|}~@example.org",
      "user@localhost",
      "user@xn--bcher-kva.example",
      "jörg@müller.example",
      "a@[192.0.2.1]",
      "a@[IPv6:2001:db8::1]",
      std::string(64, 'l') + "@" + std::string(63, 'd') + ".org",
  };
  for (const auto& address : good) EXPECT_TRUE(isEmailAddress(address)) << address;
  // Holds injection attempts for mail commands, broken dots and hyphens, and one byte over each
  // limit. The NUL case needs its explicit length, or the string would end after "a". In the last
  // address every part fits, 64 bytes and labels of 63, but the whole has 260 bytes and is refused
  // for that.
  const std::vector<std::string> bad = {
      "",
      "no-at-sign",
      "@",
      "@example.org",
      "a@",
      "v@x.org> NOTIFY=SUCCESS",
      "<v@x.org>",
      "v@x.org>",
      "a b@example.org",
      "a@example.org ",
      " a@example.org",
      "a\n@example.org",
      "a@example.org\r\nRCPT TO:<b@example.org>",
      "a\t@example.org",
      std::string("a\0@example.org", 15),
      "a\x7f@example.org",
      "a\xc2\x85@example.org",  // U+0085, a control character
      "a@b@example.org",
      "\"quoted\"@example.org",
      "a..b@example.org",
      ".a@example.org",
      "a.@example.org",
      "a@example..org",
      "a@.example.org",
      "a@example.org.",
      "a@-example.org",
      "a@example-.org",
      "a@exa_mple.org",
      "a@[192.0.2.1",
      "a@[1.2[3]",
      "a(comment)@example.org",
      "a,b@example.org",
      std::string(65, 'l') + "@example.org",
      "a@" + std::string(64, 'd') + ".org",
      std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
          std::string(63, 'd') + ".org",
  };
  for (const auto& address : bad) EXPECT_FALSE(isEmailAddress(address)) << address;
}

// Each row fills in one field more than the row before, so the message shows which rule is asked
// first: username, display name, then email.
TEST(ValidateUserCreate, ChecksInOrder) {
  // A username of three spaces is accepted: required means not empty, and blanks are not trimmed
  // away.
  const std::vector<std::pair<UserCreate, std::string>> cases = {
      {{"", "", "", {}}, "username is required"},
      {{"a", "", "", {}}, "display_name is required"},
      {{"a", "A", "", {}}, "email is required"},
      {{"a", "A", "no-at", {}}, "invalid email format"},
      {{"   ", "A", "a@x", {}}, ""},
      // Only a single plain address: "@" alone no longer passes.
      {{"a", "A", "@", {}}, "invalid email format"},
  };
  for (const auto& [user, message] : cases) {
    const auto valid = validateUserCreate(user);
    EXPECT_EQ(valid ? "" : valid.error().message(), message);
  }
}

}  // namespace
}  // namespace quorvane::users
