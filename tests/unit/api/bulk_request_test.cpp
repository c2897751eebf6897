/*
 * Feeds JSON bodies to decodeBulkUserRequest and checks either the decoded users or the exact
 * error text. Calls with the body alone cover what the decoder tolerates and how it words a
 * refusal; further arguments lower the caps on users, on groups per user and on bytes per text, in
 * that order. What runs past a cap is cut to one more than the cap rather than refused here, and
 * the values dropped still have their kinds checked.
 */
#include <gtest/gtest.h>

#include "api/bulk_request.hpp"
#include "test_support.hpp"

namespace quorvane::api {
namespace {

// The table reads users just for cases with an empty error; the refused ones leave it at 0.
struct DecodeCase {
  std::string body;
  std::string error;  // empty: decoding succeeds
  size_t users = 0;
};

// Input that holds nothing but whitespace gives "EOF", while input that breaks off inside a value
// gives "unexpected EOF". Null stands for an absent list, and a null entry still counts as a user:
// [null, {}] gives 2.
TEST(DecodeBulkUserRequest, AcceptsWhatTheLenientDecoderAccepts) {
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
      // ASSERT and not EXPECT, because the next line dereferences the result. It ends the whole
      // table at that case, so the body is printed to tell which one it was.
      ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().message();
      EXPECT_EQ(decoded->Users.size(), c.users) << c.body;
    } else {
      ASSERT_FALSE(decoded) << c.body;
      EXPECT_EQ(decoded.error().message(), c.error) << c.body;
    }
  }
}

// The byte FF cannot occur in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The null EMAIL
// does not keep the later email from being set, a null group becomes an empty text, and the
// unknown "extra" is skipped.
TEST(DecodeBulkUserRequest, ReadsFieldsNullsCaseAndInvalidUtf8) {
  auto decoded = decodeBulkUserRequest(
      "{\"users\": [{\"username\": \"al\xff"
      "ice\", \"Display_Name\": \"A\", \"EMAIL\": null, "
      "\"email\": \"a@x\", \"groups\": [\"g\", null, \"\"], \"extra\": {\"x\": 1}}]}");
  ASSERT_TRUE(decoded) << decoded.error().message();
  const UserCreate& user = decoded->Users.at(0);
  EXPECT_EQ(user.Username, "al\xEF\xBF\xBDice");
  EXPECT_EQ(user.DisplayName, "A");
  EXPECT_EQ(user.Email, "a@x");
  EXPECT_EQ(user.Groups.list(), (std::vector<std::string>{"g", "", ""}));
}

// Recursion with one call per bracket could exhaust the stack on such input, so what counts is
// that an error comes back at all; which one is left open.
TEST(DecodeBulkUserRequest, DeepNestingFailsCleanly) {
  const std::string deep(100000, '[');
  auto decoded = decodeBulkUserRequest(deep);
  ASSERT_FALSE(decoded);
  const std::string deepObjects =
      "{\"users\": " + std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_FALSE(decodeBulkUserRequest(deepObjects));
}

// However long the lists, the decoder keeps one user and one group more than
// the limits allow: enough to refuse the request or the user, never more.
TEST(DecodeBulkUserRequest, KeepsNoMoreThanTheLimitsAndOne) {
  std::string many = "{\"users\": [";
  for (int i = 0; i < 5000; ++i) many += i == 0 ? "{}" : ",null";
  many += "]}";
  auto decoded = decodeBulkUserRequest(many, 1000, 1000);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Users.size(), 1001u);

  std::string groups = "{\"users\": [{\"username\": \"a\", \"groups\": [";
  for (int i = 0; i < 5000; ++i) groups += i == 0 ? "\"g\"" : ",\"\"";
  groups += "]}, {\"groups\": [\"h\"]}]}";
  // With a cap of 3, four of the 5000 groups stay: "g" and three empty ones. The second user's
  // list shows that reading goes on in the right place after the cut and that the cap applies to
  // each user anew.
  decoded = decodeBulkUserRequest(groups, 1000, 3);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Users.at(0).Groups.list(), (std::vector<std::string>{"g", "", "", ""}));
  EXPECT_EQ(decoded->Users.at(1).Groups.list(), std::vector<std::string>{"h"});
}

TEST(DecodeBulkUserRequest, KeepsOneByteOfATextPastTheLimit) {
  const std::string body = "{\"users\": [{\"username\": \"" + std::string(100, 'u') +
                           "\", \"email\": \"a@x\", \"groups\": [\"" + std::string(7, 'g') +
                           "\", \"hhhh\"]}]}";
  // With a cap of 4 bytes, 100 u's and 7 g's are both cut to 5, while "hhhh", exactly at the cap,
  // and the 3 bytes of "a@x" stay whole.
  const auto decoded = decodeBulkUserRequest(body, 1000, 1000, 4);
  ASSERT_TRUE(decoded);
  const UserCreate& user = decoded->Users.at(0);
  EXPECT_EQ(user.Username, "uuuuu");
  EXPECT_EQ(user.Email, "a@x");
  EXPECT_EQ(user.Groups.list(), (std::vector<std::string>{"ggggg", "hhhh"}));
}

TEST(DecodeBulkUserRequest, ChecksEveryValueBeyondTheKeptOnes) {
  // With a cap of one user at most two are kept, yet the wrong email sits in the fourth and must
  // still be reported.
  const std::string users = std::string("{\"users\": [") + "{},{},{}" + ",{\"email\": [1]}]}";
  EXPECT_EQ(decodeBulkUserRequest(users, 1, 1).error().message(),
            "json: cannot unmarshal array into field users.email of type string");
  // A syntax error after a value of the wrong kind still names the syntax.
  EXPECT_EQ(decodeBulkUserRequest("{\"users\": [{\"email\": 1}, {]}").error().message(),
            "syntax error");
  EXPECT_EQ(decodeBulkUserRequest("{\"users\": [{\"email\": 1}, {").error().message(),
            "unexpected EOF");
}

}  // namespace
}  // namespace quorvane::api
