/*
 * Pins down the steps of bulk user creation: making and hashing passwords, decoding the request
 * body, and validating users and their email addresses. Many tests walk a table of inputs and
 * expected results; in the decoding and validation tables an empty message means success. Error
 * messages are compared as whole strings, so rewording one breaks its test. Hashing runs against
 * small shell scripts in a temporary directory that stand in for the real program, so the tests
 * see exactly what it is given and control what it answers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "api/bulk_request.hpp"
#include "api/email_address.hpp"
#include "api/passwords.hpp"
#include "test_support.hpp"

namespace quorvane::api {
namespace {

TEST(GeneratePassword, UsesOnlyTheAlphabetAndEveryCharacterOfIt) {
  // 2000 passwords of 16 characters are 32000 draws, about 381 for each of 84 characters, so one
  // that is missing here is practically certain never to be drawn.
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string password = generatePassword(16);
    ASSERT_EQ(password.size(), 16u);
    for (const char c : password) {
      ASSERT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 84u);
  // Together with the 84 distinct characters seen above, all of them from the alphabet, this size
  // also proves that the alphabet repeats none.
  EXPECT_EQ(kPasswordAlphabet.size(), 84u);
  // a spreadsheet would read a cell beginning with one of these as a formula
  EXPECT_EQ(kPasswordAlphabet.find_first_of("=+-@"), std::string_view::npos);
  EXPECT_EQ(generatePassword(0), "");
  EXPECT_EQ(generatePassword(200).size(), 200u);
}

TEST(GeneratePassword, IsUniformEnoughToShowNoModuloBias) {
  // 84 does not divide 256: a plain byte % 84 would make the first 4
  // characters about 1.3 times as likely as the others.
  std::vector<int> counts(84, 0);
  constexpr int kDraws = 200000;
  const std::string text = generatePassword(kDraws);
  // The position in the alphabet is the counter's index, which relies on the text holding no other
  // characters, as the test above asserts.
  for (const char c : text) ++counts[kPasswordAlphabet.find(c)];
  double chiSquare = 0;
  // About 2381 per character. A plain byte % 84 would expect 3125 for each of the first four and
  // about 2344 for the others, which adds roughly 980 to the sum, far beyond the bound below.
  const double expected = kDraws / 84.0;
  for (const int count : counts) chiSquare += (count - expected) * (count - expected) / expected;
  EXPECT_LT(chiSquare, 155.0);  // 83 degrees of freedom; p < 1e-5 beyond this
}

struct DigestCase {
  std::string output;
  std::string digest;  // empty: an error is expected
};

TEST(ParseDigest, TakesTheFirstMarkedLineAsItStands) {
  // The marker is "Digest: " with its blank. It is cut off only at the start of a line: the
  // indented row comes back whole. Only the line feed ends the digest, so a carriage return or a
  // trailing blank stays part of it.
  const std::vector<DigestCase> cases = {
      {"Digest: $argon2id$abc\n", "$argon2id$abc"},
      {"other text\nDigest: $argon2id$abc\nDigest: second\n", "$argon2id$abc"},
      {"  Digest: $argon2id$abc\n", "  Digest: $argon2id$abc"},
      {"Digest: $argon2id$abc\r\n", "$argon2id$abc\r"},
      {"Digest: trailing \n", "trailing "},
      {"Digest: no line end", "no line end"},
      {"Digest: ", ""},
  };
  for (const auto& c : cases) {
    auto digest = parseDigest(c.output);
    // Every row must parse, the last included: nothing after the marker is an empty digest, not an
    // error.
    ASSERT_TRUE(digest) << c.output;
    EXPECT_EQ(*digest, c.digest) << c.output;
  }
  // "Digest:x" lacks the blank and so is no marker; the error then quotes the complete output.
  EXPECT_EQ(parseDigest("Digest:x\nno marker\n").error().message(),
            "could not parse hash from authelia output: Digest:x\nno marker\n");
}

TEST(GeneratePasswordHash, RunsTheProgramWithTheNineArguments) {
  testing::TempDir dir;
  // The script writes its arguments to a file beside itself, each followed by "|", so the test can
  // see where one argument ends and the next begins, then prints a digest to be parsed.
  const std::string program =
      dir.write("authelia", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\necho 'Digest: $x$y'\n");
  ::chmod(program.c_str(), 0755);
  // The blank, the dollar sign and both quotes must arrive as one unchanged argument, which would
  // fail if a shell interpreted the command line.
  auto digest = generatePasswordHash(program, "p a$s'\"");
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, "$x$y");
  EXPECT_EQ(testing::readAll(program + ".args"),
            "crypto|hash|generate|argon2|--password|p a$s'\"|--no-confirm|--config|/dev/null|");
}

TEST(GeneratePasswordHash, ReportsFailuresWithTheWholeOutput) {
  testing::TempDir dir;
  // The script prints a usable digest and then exits with 1: the exit status must win over output
  // that would parse. The expected message also shows that standard error is collected along with
  // standard output.
  const std::string failing =
      dir.write("failing", "#!/bin/sh\necho 'Digest: $x$y'\necho oops >&2\nexit 1\n");
  ::chmod(failing.c_str(), 0755);
  EXPECT_EQ(generatePasswordHash(failing, "pw").error().message(),
            "authelia crypto failed: exit status 1, output: Digest: $x$y\noops\n");
  // A program that cannot be started gives the same kind of message, with nothing after "output:
  // ".
  EXPECT_EQ(generatePasswordHash(dir / "missing", "pw").error().message(),
            "authelia crypto failed: fork/exec " + (dir / "missing") +
                ": no such file or directory, output: ");
}

struct DecodeCase {
  std::string body;
  std::string error;  // empty: decoding succeeds
  // Compared only when decoding succeeds.
  size_t users = 0;
};

TEST(DecodeBulkUserRequest, AcceptsWhatTheLenientDecoderAccepts) {
  // Blank input is "EOF", while a value that was begun and cut off is "unexpected EOF". Only the
  // first JSON value counts, so text after it is ignored, even when it is no JSON. A null in the
  // users list still counts as a user, field names match in any case, and unknown fields are
  // skipped with their nested content.
  const std::vector<DecodeCase> cases = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {"{", "unexpected EOF"},
      {"{\"users\": [", "unexpected EOF"},
      {"null", "", 0},
      {"{}", "", 0},
      {"{\"users\": null}", "", 0},
      {"{\"users\": []}", "", 0},
      {"{\"users\": [{}]} trailing", "", 1},
      {"{\"users\": [null, {}]}{\"more\": 1}", "", 2},
      {"{\"Users\": [{\"USERNAME\": \"a\"}]}", "", 1},
      {"{\"users\": [{\"username\": 5}]}",
       "json: cannot unmarshal number into field users.username of type string"},
      {"{\"users\": [{\"groups\": \"admins\"}]}",
       "json: cannot unmarshal string into field users.groups of type []string"},
      {"{\"users\": [{\"groups\": [1]}]}",
       "json: cannot unmarshal number into field users.groups of type string"},
      {"{\"users\": {}}",
       "json: cannot unmarshal object into field users of type []api.UserCreate"},
      {"[]", "json: cannot unmarshal array into field (request) of type api.BulkUserRequest"},
      {"{\"users\": [1]}", "json: cannot unmarshal number into field users of type api.UserCreate"},
      {"{\"other\": " + std::string(40, '[') + std::string(40, ']') + "}", "", 0},
  };
  for (const auto& c : cases) {
    auto decoded = decodeBulkUserRequest(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().message();
      EXPECT_EQ(decoded->Users.size(), c.users) << c.body;
    } else {
      ASSERT_FALSE(decoded) << c.body;
      EXPECT_EQ(decoded.error().message(), c.error) << c.body;
    }
  }
}

TEST(DecodeBulkUserRequest, ReadsFieldsNullsCaseAndInvalidUtf8) {
  // One user covers several rules at once: a byte that is not UTF-8, field names in mixed case, a
  // null and a later value for the same field, a null group and an unknown field.
  auto decoded = decodeBulkUserRequest(
      "{\"users\": [{\"username\": \"al\xff"
      "ice\", \"Display_Name\": \"A\", \"EMAIL\": null, "
      "\"email\": \"a@x\", \"groups\": [\"g\", null, \"\"], \"extra\": {\"x\": 1}}]}");
  ASSERT_TRUE(decoded) << decoded.error().message();
  const UserCreate& user = decoded->Users.at(0);
  // The single byte 0xFF becomes the three bytes of U+FFFD.
  EXPECT_EQ(user.Username, "al\xEF\xBF\xBDice");
  EXPECT_EQ(user.DisplayName, "A");
  EXPECT_EQ(user.Email, "a@x");
  // A null group is kept as an empty name rather than dropped, so the list still has three
  // entries.
  EXPECT_EQ(user.Groups.list(), (std::vector<std::string>{"g", "", ""}));
}

TEST(DecodeBulkUserRequest, DeepNestingFailsCleanly) {
  const std::string deep(100000, '[');
  auto decoded = decodeBulkUserRequest(deep);
  ASSERT_FALSE(decoded);
  // These brackets are balanced, so the failure cannot come from input that ends too early.
  const std::string deepObjects =
      "{\"users\": " + std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_FALSE(decodeBulkUserRequest(deepObjects));
}

// However long the lists, the decoder keeps one user and one group more than
// the limits allow: enough to refuse the request or the user, never more.
TEST(DecodeBulkUserRequest, KeepsNoMoreThanTheLimitsAndOne) {
  // One object and 4999 nulls: nulls count against the limit like objects, so 1001 of the 5000 are
  // kept.
  std::string many = "{\"users\": [";
  for (int i = 0; i < 5000; ++i) many += i == 0 ? "{}" : ",null";
  many += "]}";
  auto decoded = decodeBulkUserRequest(many, 1000, 1000);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Users.size(), 1001u);

  std::string groups = "{\"users\": [{\"username\": \"a\", \"groups\": [";
  for (int i = 0; i < 5000; ++i) groups += i == 0 ? "\"g\"" : ",\"\"";
  groups += "]}, {\"groups\": [\"h\"]}]}";
  // With a group limit of 3, four of the 5000 names stay. The second user's "h" shows that the
  // limit counts per user and that reading resumes correctly after the skipped names.
  decoded = decodeBulkUserRequest(groups, 1000, 3);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Users.at(0).Groups.list(), (std::vector<std::string>{"g", "", "", ""}));
  EXPECT_EQ(decoded->Users.at(1).Groups.list(), std::vector<std::string>{"h"});
}

TEST(DecodeBulkUserRequest, KeepsOneByteOfATextPastTheLimit) {
  const std::string body = "{\"users\": [{\"username\": \"" + std::string(100, 'u') +
                           "\", \"email\": \"a@x\", \"groups\": [\"" + std::string(7, 'g') +
                           "\", \"hhhh\"]}]}";
  // The text limit is 4, so 100 and 7 bytes are both cut to 5, while "a@x" and "hhhh" fit and stay
  // whole. The fifth byte is what lets a later length check notice that the text was too long.
  const auto decoded = decodeBulkUserRequest(body, 1000, 1000, 4);
  ASSERT_TRUE(decoded);
  const UserCreate& user = decoded->Users.at(0);
  EXPECT_EQ(user.Username, "uuuuu");
  EXPECT_EQ(user.Email, "a@x");
  EXPECT_EQ(user.Groups.list(), (std::vector<std::string>{"ggggg", "hhhh"}));
}

TEST(DecodeBulkUserRequest, ChecksEveryValueBeyondTheKeptOnes) {
  // With a limit of one user, two are kept, yet the wrong type in the fourth must still be
  // reported.
  const std::string users = std::string("{\"users\": [") + "{},{},{}" + ",{\"email\": [1]}]}";
  EXPECT_EQ(decodeBulkUserRequest(users, 1, 1).error().message(),
            "json: cannot unmarshal array into field users.email of type string");
  // A syntax error after a value of the wrong kind still names the syntax.
  EXPECT_EQ(decodeBulkUserRequest("{\"users\": [{\"email\": 1}, {]}").error().message(),
            "syntax error");
  // Input that is cut off also takes precedence over the type error found before it.
  EXPECT_EQ(decodeBulkUserRequest("{\"users\": [{\"email\": 1}, {").error().message(),
            "unexpected EOF");
}

TEST(ValidateUserCreate, BoundsEachTextAndTheGroups) {
  const std::string longest(kMaxTextBytes, 'a');
  const std::string tooLong(kMaxTextBytes + 1, 'a');
  // The same name repeated is enough, because the limit counts entries and not distinct names.
  const GroupNames manyGroups(std::vector<std::string>(kMaxGroupsPerUser + 1, "g"));
  // The first two rows sit exactly on the limits and pass; each later row breaks one rule. An
  // overlong email is reported as a format error, not by a length message of its own.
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
    EXPECT_EQ(valid ? "" : valid.error().message(), message);
  }
}

// The group list text cannot hold these names faithfully: "g,admins" would
// come back as the two groups g and admins; an empty name or a control
// character is refused as on every route.
TEST(ValidateUserCreate, RefusesGroupNamesTheGroupListCannotHold) {
  const std::string why = ": , \" [ and ] are not allowed, nor spaces at either end";
  // Messages quote the name with escapes, so a double quote appears as \" and a line feed as \n,
  // which keeps the message on one line. Blanks are refused only at the ends, and letters outside
  // ASCII pass.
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
    // A valid name comes first, so a check that looked only at the first group would fail here.
    const auto valid = validateUserCreate({"a", "A", "a@x", {"ok", std::string_view(group)}});
    EXPECT_EQ(valid ? "" : valid.error().message(), message) << group;
  }
}

TEST(IsEmailAddress, TakesOneAddrSpecAndNothingAroundIt) {
  // The last row is on the edge of two limits: 64 bytes before the at sign and 63 in one domain
  // label. The refused list below has the same shapes with 65 and 64.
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
  // Rows with an angle bracket or a line break matter because such an address, placed in an SMTP
  // command, would end early and let the rest be read as parameters or another command. In the
  // final row each part is within its own limit, but the whole comes to 260 bytes.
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

TEST(ValidateUserCreate, ChecksInOrder) {
  // The first rows fill in one more field each time, so the message moves on to the next check and
  // shows the order. A username of three blanks passes: required means not empty, and nothing is
  // trimmed.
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
}  // namespace quorvane::api
