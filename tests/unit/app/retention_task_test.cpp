#include "app/retention_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_support.hpp"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;

class RetentionTaskTest : public ::testing::Test {
 protected:
  void oldRows(const std::string& table, int count, const std::string& age = "-500 days") {
    auto connection = db_->acquire();
    ASSERT_TRUE(connection);
    const std::string row =
        table == "audit_log"
            ? "INSERT INTO audit_log (time, actor, action, username, success) VALUES "
              "(datetime('now', '" +
                  age + "'), 'ci', 'create', 'u', 1);"
            : "INSERT INTO sync_logs (operation, username, timestamp) VALUES "
              "('CREATE', 'u', datetime('now', '" +
                  age + "'));";
    std::string script = "BEGIN;";
    for (int i = 0; i < count; ++i) script += row;
    ASSERT_TRUE((*connection)->runScript(script + "COMMIT;"));
  }

  std::int64_t count(const std::string& table) {
    auto rows = db_->query("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(rows && *rows->next());
    return rows->row().integer(0);
  }

  testing::TempDir dir_;
  database::HandlePtr db_ = testing::initQuietly(dir_ / "q.db");
};

// Batches of kRetentionBatch rows with a pause between them, until a batch
// comes back short; a pause that answers false ends the run there.
TEST_F(RetentionTaskTest, RowsGoInBatchesWithPausesBetween) {
  oldRows("audit_log", 1200);
  oldRows("audit_log", 3, "-10 days");
  oldRows("sync_logs", 700);
  int pauses = 0;
  auto outcome = applyRetention(*db_, {400, 30}, 1'000'000, [&] {
    ++pauses;
    return true;
  });
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->auditRows, 1200);
  EXPECT_EQ(outcome->syncLogRows, 700);
  EXPECT_EQ(pauses, 2 + 1);
  EXPECT_EQ(count("audit_log"), 3);
  EXPECT_EQ(count("sync_logs"), 0);

  ASSERT_TRUE(db_->exec("DELETE FROM audit_log"));
  oldRows("audit_log", 1200);
  outcome = applyRetention(*db_, {400, 0}, 0, [] { return false; });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->auditRows, kRetentionBatch);
  EXPECT_EQ(count("audit_log"), 1200 - kRetentionBatch);
}

// The first run comes right after the start; the next would be a day later,
// yet Stop ends the task at once. Without a setting nothing runs.
TEST_F(RetentionTaskTest, RunsAtTheStartAndStopsAtOnce) {
  oldRows("audit_log", 10);
  oldRows("sync_logs", 10);
  {
    RetentionTask idle(db_, {0, 0}, [] { return std::int64_t{1'000'000}; });
    idle.Start();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(count("audit_log"), 10);

  RetentionTask task(db_, {400, 30}, [] { return std::int64_t{5}; });
  ::testing::internal::CaptureStdout();
  task.Start();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((count("audit_log") > 0 || count("sync_logs") > 5) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const auto asked = std::chrono::steady_clock::now();
  task.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "✓ Removed 10 rows of audit_log older than 400 days\n"
            "✓ Removed 5 rows of sync_logs older than 30 days\n");
  EXPECT_EQ(count("audit_log"), 0);
  EXPECT_EQ(count("sync_logs"), 5);  // after the newest the users file holds
}

}  // namespace
}  // namespace quorvane::app
