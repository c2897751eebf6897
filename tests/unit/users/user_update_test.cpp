/*
 * Checks how a decoded PATCH body is applied to the editable fields of a stored user.
 * decodeUserUpdate() turns JSON into an update, applyUserUpdate() edits the fields in place and
 * returns what really changed. The tests therefore look at both: the fields afterwards and the
 * reported changes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/user_update_request.hpp"
#include "database/group_list.hpp"
#include "users/user_rules.hpp"
#include "users/user_update.hpp"

namespace quorvane::users {
namespace {

// Updates as the PATCH route decodes them.
using api::decodeUserUpdate;

// groupsBefore and groupsAfter are the stored list text, compared byte for byte; changed names the
// members that must be reported.
struct ApplyCase {
  std::string body;
  std::string groupsBefore;
  std::string groupsAfter;
  std::vector<std::string_view> changed;
};

TEST(ApplyUserUpdate, ChangesOnlyWhatDiffersAndRewritesTheListOnlyWhenItsMeaningChanges) {
  // The spacing in the list text tells whether it was rewritten: adding "b" to ["a", "b"] keeps
  // the space, adding "c" gives ["a","b","c"] without it. Removing "a" takes out both of its
  // entries, a new order counts as a change, and an empty text stays empty when the update asks
  // for no groups.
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
    // The email equals the one in the display_name case, so that naming it there again must not be
    // reported.
    database::EditableUser fields{"Old", "same@example.org", c.groupsBefore, false};
    auto changes = applyUserUpdate(*update, fields);
    ASSERT_TRUE(changes) << c.body;
    EXPECT_EQ(fields.groups, c.groupsAfter) << c.body;
    EXPECT_EQ(changes->members, c.changed) << c.body;
    // No body in the table mentions disabled, so nothing may be reported for it.
    EXPECT_FALSE(changes->disabled) << c.body;
  }
}

TEST(ApplyUserUpdate, ReportsTheNewDisabledValueOnlyWhenItChanges) {
  database::EditableUser fields{"A", "a@example.org", "[]", false};
  auto changes = applyUserUpdate(*decodeUserUpdate(R"({"disabled":false})"), fields);
  EXPECT_FALSE(changes->any());
  // Works on the same fields: the first call changed nothing, so disabled is still false and true
  // is now a real change.
  changes = applyUserUpdate(*decodeUserUpdate(R"({"disabled":true})"), fields);
  EXPECT_EQ(changes->disabled, true);
  EXPECT_TRUE(fields.disabled);
}

TEST(ApplyUserUpdate, RefusesToGrowPastTheGroupLimit) {
  std::vector<std::string> many;
  // Fills the list exactly to the limit, g0 to g999.
  for (std::size_t i = 0; i < kMaxGroupsPerUser; ++i) many.push_back("g" + std::to_string(i));
  database::EditableUser fields{"A", "a@example.org", database::writeGroupList(many), false};
  // One more group would make 1001. The update is refused as a whole, with the name of the member
  // to blame.
  auto changes = applyUserUpdate(*decodeUserUpdate(R"({"add_groups":["more"]})"), fields);
  ASSERT_FALSE(changes);
  EXPECT_EQ(changes.error().message(),
            "Invalid member \"add_groups\": the user would have more than 1000 groups");
  // g1 is already in the list, so the count stays at 1000 and the update passes without a change.
  // The limit applies to the result, not to the number of names sent.
  changes = applyUserUpdate(*decodeUserUpdate(R"({"add_groups":["g1"]})"), fields);
  ASSERT_TRUE(changes);
  EXPECT_FALSE(changes->any());
}

}  // namespace
}  // namespace quorvane::users
