#include "database/audit.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::initQuietly;
using testing::TempDir;

std::vector<std::string> summary(const std::vector<AuditRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    out.push_back(std::to_string(r.id) + "|" + r.actor + "|" + r.action + "|" + r.username + "|" +
                  (r.success ? "ok" : "failed") + "|" + r.detail);
  }
  return out;
}

TEST(Audit, ListsNewestFirstWithLimitOffsetAndUser) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  recordAudit(*db, {"ci", "create", "alice", true, "created"});
  recordAudit(*db, {"ci", "create", "bob", false, "user already exists"});
  recordAudit(*db, {"bootstrap_admin", "delete", "alice", true, ""});

  auto all = listAudit(*db, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(summary(*all), (std::vector<std::string>{"3|bootstrap_admin|delete|alice|ok|",
                                                     "2|ci|create|bob|failed|user already exists",
                                                     "1|ci|create|alice|ok|created"}));
  EXPECT_EQ((*all)[0].time.size(), 19u);
  const auto page = listAudit(*db, {1, 1, std::nullopt});
  EXPECT_EQ(summary(*page), std::vector<std::string>{"2|ci|create|bob|failed|user already exists"});
  const auto alices = listAudit(*db, {100, 0, "alice"});
  EXPECT_EQ(summary(*alices), (std::vector<std::string>{"3|bootstrap_admin|delete|alice|ok|",
                                                        "1|ci|create|alice|ok|created"}));
  EXPECT_TRUE(listAudit(*db, {100, 5, std::nullopt})->empty());
}

TEST(Audit, AFailureToRecordIsLoggedNotRaised) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  ASSERT_TRUE(db->exec("DROP TABLE audit_log"));
  ::testing::internal::CaptureStderr();
  recordAudit(*db, {"ci", "delete", "eve\n", true, ""});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("audit: failed to record delete of \"eve\\n\": no such table: audit_log"),
            std::string::npos)
      << logged;
  EXPECT_FALSE(listAudit(*db, {}));
}

}  // namespace
}  // namespace quorvane::database
