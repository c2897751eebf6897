/*
 * Checks decodeUserUpdate, which turns a JSON body into a set of optional changes, and
 * parseListQuery, which turns a raw query string into a filter for the user list. nextPageTarget
 * goes the other way and writes a filter back as a query with a new offset, so filters are checked
 * in both directions. Refusals are compared word for word, and a changed wording fails here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/user_list_query.hpp"
#include "api/user_update_request.hpp"

namespace quorvane::api {
namespace {

// Repeated groups keep the place of their first occurrence and are not sorted: b, a, b becomes b,
// a. A member that is not given, such as groups here, stays unset. Whitespace and a line feed
// after the object are accepted.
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

// C3 opens a two-byte sequence that the quote cuts short, and ED A0 80 would encode the surrogate
// D800, which UTF-8 excludes. Four nested arrays are refused for their depth, two for their kind.
// The line feed in an unknown name is shown escaped, so the message stays on one line.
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
    // Ends the table at the first body that is wrongly accepted, since the next line reads the
    // error.
    ASSERT_FALSE(update) << body;
    EXPECT_EQ(update.error().message(), message) << body;
  }
}

// The query is set raw, because splitting and percent-decoding it are part of what is tested.
http::Request requestWithQuery(std::string query) {
  http::Request request;
  request.rawQuery = std::move(query);
  return request;
}

TEST(ListQuery, ReadsTheFiltersAndIgnoresOtherParameters) {
  // Names are matched whole and with their case, so Q and limitx do not count. A name without a
  // value does, as offset shows, and so does q with a value that cannot be decoded.
  EXPECT_FALSE(hasListQuery(requestWithQuery("")));
  EXPECT_FALSE(hasListQuery(requestWithQuery("username=x&Q=1&limitx=2")));
  EXPECT_TRUE(hasListQuery(requestWithQuery("x=1&offset")));
  EXPECT_TRUE(hasListQuery(requestWithQuery("q=%zz")));

  // The plus sign and %25 decode to a space and a percent sign. The first q wins over the second,
  // the reverse of a repeated JSON member, and the malformed x does no harm because it is not a
  // list parameter.
  auto filter = parseListQuery(
      requestWithQuery("q=a+b%25&group=dev&disabled=false&limit=50&offset=100&q=second&x=%zz"));
  ASSERT_TRUE(filter) << filter.error().message();
  EXPECT_EQ(filter->text, "a b%");
  EXPECT_EQ(filter->group, "dev");
  EXPECT_EQ(filter->disabled, false);
  EXPECT_EQ(filter->limit, 50);
  EXPECT_EQ(filter->offset, 100);
  // The offset 100 is replaced by 150 and the other filters are carried over. The space comes back
  // as %20, not as the plus sign it was sent as.
  EXPECT_EQ(nextPageTarget(*filter, 150),
            "/api/users?q=a%20b%25&group=dev&disabled=false&limit=50&offset=150");

  filter = parseListQuery(requestWithQuery("offset=0&limit=1000"));
  ASSERT_TRUE(filter);
  EXPECT_FALSE(filter->text || filter->group || filter->disabled);
  // The order written is fixed: limit precedes offset although the query had them the other way
  // round. Filters that were not given are left out.
  EXPECT_EQ(nextPageTarget(*filter, 1000), "/api/users?limit=1000&offset=1000");
  // These bytes must come back encoded: a bare & would start a new parameter and a bare line feed
  // would break the line. No limit was given, so none is written.
  filter = parseListQuery(requestWithQuery("group=%3C%3E%26%0A%C3%A9"));
  EXPECT_EQ(nextPageTarget(*filter, 5), "/api/users?group=%3C%3E%26%0A%C3%A9&offset=5");

  EXPECT_TRUE(hasListQuery(requestWithQuery("dormant_days=30")));
  filter = parseListQuery(requestWithQuery("dormant_days=30&limit=10"));
  ASSERT_TRUE(filter) << filter.error().message();
  EXPECT_EQ(filter->dormantDays, 30);
  // Asking for dormant users leaves recentSignIns unset.
  EXPECT_FALSE(filter->recentSignIns);
  EXPECT_EQ(nextPageTarget(*filter, 10), "/api/users?dormant_days=30&limit=10&offset=10");
}

// Numbers must be plain decimal digits: a leading space, 0x and a minus sign, even before 0, are
// refused. The long offset is 2^63, one more than a signed 64-bit integer holds. A bare "disabled"
// is not taken as true.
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
      {"dormant_days=0", "\"dormant_days\": must be an integer from 1 to 36500"},
      {"dormant_days=36501", "\"dormant_days\": must be an integer from 1 to 36500"},
      {"dormant_days=-1", "\"dormant_days\": must be an integer from 1 to 36500"},
      {"dormant_days=", "\"dormant_days\": must be an integer from 1 to 36500"},
  };
  for (const auto& [query, why] : cases) {
    auto filter = parseListQuery(requestWithQuery(query));
    ASSERT_FALSE(filter) << query;
    EXPECT_EQ(filter.error().message(), "Invalid query parameter " + why) << query;
  }
  // The largest values that pass, each one below a value refused above: 2^63 - 1, 36500 days and
  // 1024 bytes.
  EXPECT_TRUE(parseListQuery(requestWithQuery("offset=9223372036854775807")));
  EXPECT_TRUE(parseListQuery(requestWithQuery("dormant_days=36500")));
  EXPECT_TRUE(parseListQuery(requestWithQuery("q=" + std::string(1024, 'q'))));
}

}  // namespace
}  // namespace quorvane::api
