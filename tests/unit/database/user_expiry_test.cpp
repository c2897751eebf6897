#include <gtest/gtest.h>

#include "database/users.hpp"
#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::initQuietly;
using testing::TempDir;

class UserExpiry : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = initQuietly(dir_ / "q.db");
    // due (enabled, past), later (enabled, future), done (disabled, past), none.
    ASSERT_TRUE(
        insertUser(*db_, {"due", "D", "d@x.org", "h", "[]", false, "", "2026-01-01 10:00:00"}));
    ASSERT_TRUE(insertUser(*db_, {"later", "L", "l@x.org", "h", "[]", false, R"({"locale":"en"})",
                                  "2099-01-01 00:00:00"}));
    ASSERT_TRUE(
        insertUser(*db_, {"done", "X", "x@x.org", "h", "[]", true, "", "2026-01-01 09:00:00"}));
    ASSERT_TRUE(insertUser(*db_, {"none", "N", "n@x.org", "h", "[]", false}));
  }

  // Both the result and the optional inside it are dereferenced, so name must be a user in the
  // table.
  std::string expiryOf(std::string_view name) { return (*findUser(*db_, name))->expiresAt; }

  TempDir dir_;
  HandlePtr db_;
};

TEST_F(UserExpiry, DueAreTheEnabledUsersWhoseMomentHasCome) {
  // A second before the moment nobody is due, at the moment itself due is: the bound is inclusive.
  // done, an hour earlier, stays out because it is disabled.
  EXPECT_EQ(*usersDueToExpire(*db_, "2026-01-01 09:59:59"), std::vector<std::string>{});
  EXPECT_EQ(*usersDueToExpire(*db_, "2026-01-01 10:00:00"), std::vector<std::string>{"due"});
  EXPECT_EQ(expiryOf("later"), "2099-01-01 00:00:00");
  EXPECT_EQ(expiryOf("none"), "");
  // None is NULL, not an empty text.
  auto rows = db_->query("SELECT count(*) FROM users WHERE expires_at IS NULL");
  ASSERT_TRUE(rows && *rows->next());
  EXPECT_EQ(rows->row().integer(0), 1);
}

TEST_F(UserExpiry, AnEditWritesAndClearsIt) {
  // The first pass replaces the moment later already has; the second clears it, which the query
  // below must see as NULL.
  for (const std::string value : {"2030-05-05 05:05:05", ""}) {
    auto edited = editUser(*db_, "later", [&](EditableUser& fields) {
      EXPECT_EQ(fields.attributes, R"({"locale":"en"})");
      fields.expiresAt = value;
      return true;
    });
    ASSERT_TRUE(edited && *edited);
    EXPECT_EQ((*edited)->user.expiresAt, value);
  }
  auto rows = db_->query("SELECT expires_at IS NULL FROM users WHERE username = 'later'");
  ASSERT_TRUE(rows && *rows->next());
  EXPECT_EQ(rows->row().integer(0), 1);
}

// The users file has no expiry: a user taken from it whole keeps the table's.
TEST_F(UserExpiry, AnImportedUserKeepsItsExpiry) {
  auto import = UserImport::begin(*db_);
  ASSERT_TRUE(import);
  // None of the three rows names an expiry, so what the lookups find for due and later was in the
  // table before.
  ASSERT_TRUE(import->put({"due", "D2", "d@x.org", "h2", "[]", false}));
  ASSERT_TRUE(import->put({"later", "L2", "l@x.org", "h2", "[]", false, R"({"locale":"fr"})"}));
  ASSERT_TRUE(import->put({"fresh", "F", "f@x.org", "h", "[]", false}));
  ASSERT_TRUE(import->commit());
  EXPECT_EQ(expiryOf("due"), "2026-01-01 10:00:00");
  EXPECT_EQ(expiryOf("later"), "2099-01-01 00:00:00");
  EXPECT_EQ(expiryOf("fresh"), "");
  EXPECT_EQ((*findUser(*db_, "due"))->displayName, "D2");
}

TEST_F(UserExpiry, TheListFiltersTheEnabledUsersExpiringWithinDays) {
  const auto names = [&](std::int64_t days) {
    UserFilter filter;
    filter.expiringWithinDays = days;
    std::vector<std::string> found = testing::usernamesFound(*db_, filter);
    EXPECT_EQ(*countUsers(*db_, filter), static_cast<std::int64_t>(found.size()));
    return found;
  };
  EXPECT_EQ(names(0), std::vector<std::string>{"due"});
  EXPECT_EQ(names(3650 * 10), (std::vector<std::string>{"due", "later"}));
}

}  // namespace
}  // namespace quorvane::database
