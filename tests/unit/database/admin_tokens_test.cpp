/*
 * Tests the administrators' tokens against a fresh database: adding, listing, revoking and
 * recording use. Names and hashes are in api_admins, where a new database already has a
 * bootstrap_admin row with id 1 and no hash; the ids of named tokens are in api_admin_tokens. Most
 * tests compare the outcome through credentials(), which flattens what usableAdmins returns. The
 * last two remove the table to fix the error that callers see.
 */
#include "database/admin_tokens.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::initQuietly;
using testing::TempDir;

class AdminTokensTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may dereference db_
  // unchecked.
  void SetUp() override {
    db_ = initQuietly(dir_ / "q.db");
    ASSERT_TRUE(db_);
  }

  // One name|hash|id line per usable administrator, in the order returned. A row without a token
  // id ends in a bare bar.
  std::vector<std::string> credentials() {
    std::vector<std::string> rows;
    auto admins = usableAdmins(*db_);
    EXPECT_TRUE(admins) << admins.error().message();
    for (const auto& admin : *admins) {
      rows.push_back(admin.name + "|" + admin.tokenHash + "|" + admin.tokenId);
    }
    return rows;
  }

  TempDir dir_;
  HandlePtr db_;
};

TEST_F(AdminTokensTest, NamedTokensJoinTheUsableAdministratorsWithTheirIds) {
  // Gives the placeholder row a hash, which makes it usable; it still has no token id.
  ASSERT_TRUE(
      db_->exec("UPDATE api_admins SET token_hash = 'boot' WHERE name = 'bootstrap_admin'"));
  ASSERT_TRUE(insertNamedToken(*db_, "ci", "0123456789abcdef", "hash-ci"));
  ASSERT_TRUE(insertNamedToken(*db_, "ops", "fedcba9876543210", "hash-ops"));
  EXPECT_EQ(credentials(),
            (std::vector<std::string>{"bootstrap_admin|boot|", "ci|hash-ci|0123456789abcdef",
                                      "ops|hash-ops|fedcba9876543210"}));
  auto listed = listAdminTokens(*db_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].name, "ci");
  EXPECT_EQ((*listed)[1].tokenId, "0123456789abcdef");
  EXPECT_FALSE((*listed)[1].createdAt.empty());
  // Empty until the token is first used.
  EXPECT_EQ((*listed)[1].lastUsedAt, "");
}

TEST_F(AdminTokensTest, TheEmptyPlaceholderIsNoUsableAdministrator) {
  // The row exists in a new database, but without a hash neither function returns it.
  EXPECT_TRUE(credentials().empty());
  EXPECT_TRUE(listAdminTokens(*db_)->empty());
}

TEST_F(AdminTokensTest, AnExistingNameIsRefusedAndNothingChanges) {
  ASSERT_TRUE(insertNamedToken(*db_, "ci", "0123456789abcdef", "first"));
  // Other id, other hash: the name alone causes the refusal.
  const auto again = insertNamedToken(*db_, "ci", "1111111111111111", "second");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a token named ci already exists");
  EXPECT_EQ(credentials(), std::vector<std::string>{"ci|first|0123456789abcdef"});
}

TEST_F(AdminTokensTest, RevokingRemovesTheRowAndItsId) {
  ASSERT_TRUE(insertNamedToken(*db_, "ci", "0123456789abcdef", "hash"));
  // The placeholder holds id 1, so the first named token is row 2.
  ASSERT_TRUE(recordTokenUse(*db_, 2));
  // The value tells whether a row was removed; a name that is already gone is false, not an error.
  EXPECT_EQ(deleteAdminToken(*db_, "ci").value(), true);
  EXPECT_EQ(deleteAdminToken(*db_, "ci").value(), false);
  EXPECT_TRUE(credentials().empty());
  // Asked directly, because credentials() would not show an id left behind without its
  // administrator.
  auto rows = db_->query("SELECT count(*) FROM api_admin_tokens");
  ASSERT_TRUE(rows && *rows->next());
  EXPECT_EQ(rows->row().integer(0), 0);
}

TEST_F(AdminTokensTest, UseIsRecordedForRowsWithAndWithoutAnId) {
  ASSERT_TRUE(db_->exec("UPDATE api_admins SET token_hash = 'boot' WHERE id = 1"));
  ASSERT_TRUE(insertNamedToken(*db_, "ci", "0123456789abcdef", "hash"));
  ASSERT_TRUE(recordTokenUse(*db_, 1));
  ASSERT_TRUE(recordTokenUse(*db_, 2));
  // A second use of the same token must succeed as well as the first.
  ASSERT_TRUE(recordTokenUse(*db_, 2));
  const auto listed = listAdminTokens(*db_);
  ASSERT_TRUE(listed);
  for (const auto& token : *listed) {
    // The length of a time written as YYYY-MM-DD HH:MM:SS.
    EXPECT_EQ(token.lastUsedAt.size(), 19u) << token.name;
  }
  EXPECT_EQ(credentials()[0], "bootstrap_admin|boot|");  // a use gives no id
}

TEST_F(AdminTokensTest, AMissingTableIsTheQuerysFailure) {
  ASSERT_TRUE(db_->exec("DROP TABLE api_admins"));
  const auto admins = usableAdmins(*db_);
  ASSERT_FALSE(admins);
  EXPECT_EQ(admins.error().message(), "failed to query admin tokens: no such table: api_admins");
}

// Another connection drops the table after this one cached the schema: the
// statement prepares against the old schema and fails at its first step,
// which is still the query's failure.
TEST_F(AdminTokensTest, AStaleSchemaFailsAtTheFirstStepAsTheQuery) {
  ASSERT_TRUE(usableAdmins(*db_));  // the pooled connection now knows the table
  {
    // The block closes this second connection before the query below runs.
    Handle other(dir_ / "q.db");
    ASSERT_TRUE(other.exec("DROP TABLE api_admins"));
  }
  const auto admins = usableAdmins(*db_);
  ASSERT_FALSE(admins);
  EXPECT_EQ(admins.error().message(), "failed to query admin tokens: no such table: api_admins");
}

}  // namespace
}  // namespace quorvane::database
