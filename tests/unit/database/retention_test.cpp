#include "database/retention.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::column;
using testing::initQuietly;
using testing::TempDir;

constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();

class RetentionTest : public ::testing::Test {
 protected:
  // An audit row written `age` ago (an SQLite time modifier such as "-500 days").
  void auditRow(const std::string& username, const std::string& age) {
    ASSERT_TRUE(
        db_->exec("INSERT INTO audit_log (time, actor, action, username, success) "
                  "VALUES (datetime('now', ?), 'ci', 'create', ?, 1)",
                  {age, username}));
  }
  void syncLogRow(const std::string& username, const std::string& timestamp) {
    ASSERT_TRUE(db_->exec(
        "INSERT INTO sync_logs (operation, username, success, timestamp) VALUES ('SYNC', ?, 1, ?)",
        {username, timestamp}));
  }

  TempDir dir_;
  HandlePtr db_ = initQuietly(dir_ / "q.db");
};

// The oldest rows go, a batch at a time, up to the first row that is not old
// enough: one written later with an older time (a clock set back) stays.
TEST_F(RetentionTest, TheOldestAuditRowsGoInBatches) {
  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) auditRow(name, "-500 days");
  auditRow("edge-kept", "-399 days");
  auditRow("recent", "-1 days");
  auditRow("clock-set-back", "-800 days");
  const struct {
    std::int64_t limit;
    std::int64_t deleted;
  } batches[] = {{3, 3}, {3, 2}, {3, 0}};
  for (const auto& batch : batches) {
    auto deleted = deleteOldAuditRows(*db_, 400, batch.limit);
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(*deleted, batch.deleted);
  }
  EXPECT_EQ(column(*db_, "SELECT username FROM audit_log ORDER BY id"),
            (std::vector<std::string>{"edge-kept", "recent", "clock-set-back"}));
  // Everything old, nothing recent: all of it goes.
  ASSERT_TRUE(db_->exec("DELETE FROM audit_log"));
  auditRow("old", "-2 days");
  EXPECT_EQ(*deleteOldAuditRows(*db_, 1, 10), 1);
}

// Both kinds of time texts count, and rows after the newest deletable one
// stay: their changes may not be in the users file yet.
TEST_F(RetentionTest, SyncLogsOfBothTimeFormatsGoUpToTheCoveredRow) {
  syncLogRow("utc-text", "2001-02-03 04:05:06");
  syncLogRow("local-text", "2001-02-03T04:05:06+02:00");
  syncLogRow("zulu-text", "2001-02-03T04:05:06Z");
  syncLogRow("unreadable", "yesterday");
  syncLogRow("not-covered", "2001-02-03 04:05:06");
  syncLogRow("recent", "2999-01-01T00:00:00+01:00");
  auto deleted = deleteOldSyncLogs(*db_, 30, 4, 100);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(column(*db_, "SELECT username FROM sync_logs ORDER BY id"),
            (std::vector<std::string>{"unreadable", "not-covered", "recent"}));
  EXPECT_EQ(*deleteOldSyncLogs(*db_, 30, kAll, 100), 1);
  EXPECT_EQ(column(*db_, "SELECT username FROM sync_logs ORDER BY id"),
            (std::vector<std::string>{"unreadable", "recent"}));
}

}  // namespace
}  // namespace quorvane::database
