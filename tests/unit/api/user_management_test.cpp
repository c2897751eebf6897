#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/user_list_query.hpp"
#include "api/user_rules.hpp"
#include "api/user_update_request.hpp"
#include "database/group_list.hpp"

namespace quorvane::api {
namespace {

struct RuleCase {
  std::string text;
  std::string error;  // empty: accepted
};

void expectRule(platform::Status (*check)(std::string_view), const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    const auto result = check(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().message(), c.error) << c.text;
    }
  }
}

TEST(UserRules, EmailIsOneAddressThatCannotCarryAnythingElse) {
  const std::string bad = "invalid email format";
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
// name or one with a control character apart, as README says.
TEST(UserRules, GroupNamesTheGroupListTextHoldsAsThemselves) {
  const std::string why = ": , \" [ and ] are not allowed, nor spaces at either end";
  const std::string control = ": control characters are not allowed";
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
  EXPECT_TRUE(checkDisplayName(" "));
}

TEST(DecodeUserUpdate, ReadsEveryMemberAndKeepsEachGroupOnce) {
  auto update =
      decodeUserUpdate(R"({"display_name":"Alice","email":"a@example.org","disabled":true,)"
                       R"("add_groups":["b","a","b"],"remove_groups":["c","c"]} )"
                       "\n");
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(update->displayName, "Alice");
  EXPECT_EQ(update->email, "a@example.org");
  EXPECT_EQ(update->disabled, true);
  EXPECT_FALSE(update->groups);
  EXPECT_EQ(update->addGroups, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(update->removeGroups, (std::vector<std::string>{"c"}));

  update =
      decodeUserUpdate(R"({"groups":["z","a","z"],"email":"x@y.org","email":"b@example.org"})");
  ASSERT_TRUE(update) << update.error().message();
  EXPECT_EQ(update->groups, (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(update->email, "b@example.org");  // the last of a repeated member

  // Only removals may name what new groups may not: old imports hold such names.
  update = decodeUserUpdate(R"({"remove_groups":["g,admins"," x"]})");
  ASSERT_TRUE(update) << update.error().message();
}

TEST(DecodeUserUpdate, RefusalsNameTheMember) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Invalid JSON: EOF"},
      {"   ", "Invalid JSON: EOF"},
      {"{}",
       "Empty update: give at least one of display_name, email, groups, add_groups, "
       "remove_groups, disabled"},
      {"\"x\"", "Invalid JSON: the body must be an object, not string"},
      {"{\"a\":1} x", "Invalid JSON: extra data after the JSON value"},
      {"{\"display_name\":\"\xC3\"}", "Invalid JSON: the body is not valid UTF-8"},
      {"{\"display_name\":\"\xED\xA0\x80\"}", "Invalid JSON: the body is not valid UTF-8"},
      {"{\"groups\":[[[[\"a\"]]]]}", "Invalid JSON: too deep"},
      {"{\"groups\":[[\"a\"]]}", "Member \"groups\" must be an array of strings"},
      {"{\"remove_groups\":null}", "Member \"remove_groups\" must be an array of strings"},
      {"{\"disabled\":1}", "Member \"disabled\" must be a boolean"},
      {"{\"email\":[]}", "Member \"email\" must be a string"},
      {"{\"display_name\":\"\"}", "Invalid member \"display_name\": display_name is required"},
      {"{\"add_groups\":[\"a]\"]}",
       "Invalid member \"add_groups\": invalid group name \"a]\": , \" [ and ] are not "
       "allowed, nor spaces at either end"},
      {"{\"username\":\"x\"}", "Member \"username\" cannot be changed"},
      {"{\"line\\nbreak\":1}", "Unknown member \"line\\nbreak\""},
      {"{\"add_groups\":[\"a\",\"b\"],\"remove_groups\":[\"b\"]}",
       "Group \"b\" is in both \"add_groups\" and \"remove_groups\""},
  };
  for (const auto& [body, message] : cases) {
    auto update = decodeUserUpdate(body);
    ASSERT_FALSE(update) << body;
    EXPECT_EQ(update.error().message(), message) << body;
  }
}

struct ApplyCase {
  std::string body;
  std::string groupsBefore;
  std::string groupsAfter;
  std::vector<std::string_view> changed;
};

TEST(ApplyUserUpdate, ChangesOnlyWhatDiffersAndRewritesTheListOnlyWhenItsMeaningChanges) {
  const std::vector<ApplyCase> cases = {
      {R"({"add_groups":["c"]})", R"(["a", "b"])", R"(["a","b","c"])", {"groups"}},
      {R"({"add_groups":["b"]})", R"(["a", "b"])", R"(["a", "b"])", {}},
      {R"({"remove_groups":["a"]})", R"(["a","b","a"])", R"(["b"])", {"groups"}},
      {R"({"groups":["b","a"]})", R"(["a","b"])", R"(["b","a"])", {"groups"}},
      {R"({"groups":[]})", "", "", {}},
      {R"({"groups":[]})", "[]", "[]", {}},
      {R"({"groups":["a"]})", "[]", R"(["a"])", {"groups"}},
      {R"({"display_name":"New","email":"same@example.org"})", "[]", "[]", {"display_name"}},
      {R"({"email":"new@example.org","groups":["a"]})", R"(["a"])", R"(["a"])", {"email"}},
  };
  for (const auto& c : cases) {
    auto update = decodeUserUpdate(c.body);
    ASSERT_TRUE(update) << c.body << ": " << update.error().message();
    database::EditableUser fields{"Old", "same@example.org", c.groupsBefore, false};
    auto changes = applyUserUpdate(*update, fields);
    ASSERT_TRUE(changes) << c.body;
    EXPECT_EQ(fields.groups, c.groupsAfter) << c.body;
    EXPECT_EQ(changes->members, c.changed) << c.body;
    EXPECT_FALSE(changes->disabled) << c.body;
  }
}

TEST(ApplyUserUpdate, ReportsTheNewDisabledValueOnlyWhenItChanges) {
  database::EditableUser fields{"A", "a@example.org", "[]", false};
  auto changes = applyUserUpdate(*decodeUserUpdate(R"({"disabled":false})"), fields);
  EXPECT_FALSE(changes->any());
  changes = applyUserUpdate(*decodeUserUpdate(R"({"disabled":true})"), fields);
  EXPECT_EQ(changes->disabled, true);
  EXPECT_TRUE(fields.disabled);
}

TEST(ApplyUserUpdate, RefusesToGrowPastTheGroupLimit) {
  std::vector<std::string> many;
  for (std::size_t i = 0; i < kMaxGroupsPerUser; ++i) many.push_back("g" + std::to_string(i));
  database::EditableUser fields{"A", "a@example.org", database::writeGroupList(many), false};
  auto changes = applyUserUpdate(*decodeUserUpdate(R"({"add_groups":["more"]})"), fields);
  ASSERT_FALSE(changes);
  EXPECT_EQ(changes.error().message(),
            "Invalid member \"add_groups\": the user would have more than 1000 groups");
  changes = applyUserUpdate(*decodeUserUpdate(R"({"add_groups":["g1"]})"), fields);
  ASSERT_TRUE(changes);
  EXPECT_FALSE(changes->any());
}

http::Request requestWithQuery(std::string query) {
  http::Request request;
  request.rawQuery = std::move(query);
  return request;
}

TEST(ListQuery, ReadsTheFiltersAndIgnoresOtherParameters) {
  EXPECT_FALSE(hasListQuery(requestWithQuery("")));
  EXPECT_FALSE(hasListQuery(requestWithQuery("username=x&Q=1&limitx=2")));
  EXPECT_TRUE(hasListQuery(requestWithQuery("x=1&offset")));
  EXPECT_TRUE(hasListQuery(requestWithQuery("q=%zz")));

  auto filter = parseListQuery(
      requestWithQuery("q=a+b%25&group=dev&disabled=false&limit=50&offset=100&q=second&x=%zz"));
  ASSERT_TRUE(filter) << filter.error().message();
  EXPECT_EQ(filter->text, "a b%");
  EXPECT_EQ(filter->group, "dev");
  EXPECT_EQ(filter->disabled, false);
  EXPECT_EQ(filter->limit, 50);
  EXPECT_EQ(filter->offset, 100);
  EXPECT_EQ(nextPageTarget(*filter, 150),
            "/api/users?q=a%20b%25&group=dev&disabled=false&limit=50&offset=150");

  filter = parseListQuery(requestWithQuery("offset=0&limit=1000"));
  ASSERT_TRUE(filter);
  EXPECT_FALSE(filter->text || filter->group || filter->disabled);
  EXPECT_EQ(nextPageTarget(*filter, 1000), "/api/users?limit=1000&offset=1000");
  filter = parseListQuery(requestWithQuery("group=%3C%3E%26%0A%C3%A9"));
  EXPECT_EQ(nextPageTarget(*filter, 5), "/api/users?group=%3C%3E%26%0A%C3%A9&offset=5");
}

TEST(ListQuery, InvalidValuesNameTheParameter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"limit=0", "\"limit\": must be an integer from 1 to 1000"},
      {"limit=1001", "\"limit\": must be an integer from 1 to 1000"},
      {"limit= 5", "\"limit\": must be an integer from 1 to 1000"},
      {"limit=0x10", "\"limit\": must be an integer from 1 to 1000"},
      {"offset=-0", "\"offset\": must be an integer of 0 or more"},
      {"offset=9223372036854775808", "\"offset\": must be an integer of 0 or more"},
      {"disabled=1", "\"disabled\": must be true or false"},
      {"disabled", "\"disabled\": must be true or false"},
      {"group=%2", "\"group\": malformed percent-encoding"},
      {"q=" + std::string(1025, 'q'), "\"q\": longer than 1024 bytes"},
  };
  for (const auto& [query, why] : cases) {
    auto filter = parseListQuery(requestWithQuery(query));
    ASSERT_FALSE(filter) << query;
    EXPECT_EQ(filter.error().message(), "Invalid query parameter " + why) << query;
  }
  EXPECT_TRUE(parseListQuery(requestWithQuery("offset=9223372036854775807")));
  EXPECT_TRUE(parseListQuery(requestWithQuery("q=" + std::string(1024, 'q'))));
}

}  // namespace
}  // namespace quorvane::api
