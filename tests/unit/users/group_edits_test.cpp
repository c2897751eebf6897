/*
 * Checks the edits of a user's group list, which is stored as JSON text: renaming, adding and
 * removing one name. Each edit takes the stored text and returns the new text, or nothing when the
 * list would stay the same. Adding can also fail, because the list has a maximum length.
 */
#include "users/group_edits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "users/user_rules.hpp"

namespace quorvane::users {
namespace {

// An empty expected value means that the rename leaves the list alone.
struct RenameCase {
  const char* stored;
  const char* from;
  const char* to;
  std::optional<std::string> expected;
};

// When the new name is already in the list, that entry keeps its place and the old name is
// dropped: staff, dev, team becomes dev, team. When the old name occurs twice, the first place is
// kept.
TEST(GroupEdits, RenameKeepsThePlaceAndMergesDuplicates) {
  const RenameCase cases[] = {
      {R"(["staff","dev"])", "staff", "team", R"(["team","dev"])"},
      {R"(["dev","staff"])", "staff", "team", R"(["dev","team"])"},
      {R"(["staff","dev","team"])", "staff", "team", R"(["dev","team"])"},  // merged
      {R"(["team","staff"])", "staff", "team", R"(["team"])"},
      {R"(["staff","x","staff"])", "staff", "team", R"(["team","x"])"},
      {R"([ "staff" , "dev" ])", "staff", "team", R"(["team","dev"])"},  // read as the API shows it
      {R"(["dev"])", "staff", "team", std::nullopt},
      {"[]", "staff", "team", std::nullopt},
      {"", "staff", "team", std::nullopt},
      {R"(["staff"])", "staff", "staff", std::nullopt},
      {R"(["Staff"])", "staff", "team", std::nullopt},  // names compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renamedInGroupList(c.stored, c.from, c.to), c.expected) << c.stored;
  }
}

// The result has two layers: the outer one tells whether the add was allowed, the inner one is
// empty when the name was already there.
TEST(GroupEdits, AddGoesAtTheEndOnce) {
  auto added = addedToGroupList(R"(["a","b"])", "c");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, R"(["a","b","c"])");
  added = addedToGroupList(R"(["a","b"])", "a");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, std::nullopt);
  added = addedToGroupList("[]", "a");
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, R"(["a"])");
}

TEST(GroupEdits, AddRefusesAListPastTheLimit) {
  // Builds a list of exactly the maximum length, from g0 upwards.
  std::string full = "[";
  for (std::size_t i = 0; i < kMaxGroupsPerUser; ++i) {
    full += (i > 0 ? ",\"g" : "\"g") + std::to_string(i) + "\"";
  }
  full += "]";
  EXPECT_FALSE(addedToGroupList(full, "one more"));
  // A name already present succeeds even in a full list, since nothing has to be added.
  auto present = addedToGroupList(full, "g7");
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, std::nullopt);
}

// Removing the last name gives "[]", which is a change, while an absent name gives nothing. An
// entry "a,b" counts as the two names a and b.
TEST(GroupEdits, RemoveTakesEveryMention) {
  EXPECT_EQ(removedFromGroupList(R"(["a","b","a"])", "a"), R"(["b"])");
  EXPECT_EQ(removedFromGroupList(R"(["a"])", "a"), "[]");
  EXPECT_EQ(removedFromGroupList(R"(["a"])", "b"), std::nullopt);
  EXPECT_EQ(removedFromGroupList(R"(["a,b"])", "a"), R"(["b"])");  // as readGroupList splits it
}

}  // namespace
}  // namespace quorvane::users
