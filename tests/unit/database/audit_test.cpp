/*
 * Checks the audit log from both ends: recordAudit, which shortens long texts and logs its
 * failures, and listAudit, which filters, pages and shortens again. Each test opens its own
 * database in a temporary directory, so row ids start at 1 and the newest row is listed first.
 * Where recordAudit would alter or refuse the input, or a fixed time is needed, rows are inserted
 * with plain SQL.
 */
#include "database/audit.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::initQuietly;
using testing::TempDir;

// Turns each record into one line so that a failed comparison shows whole rows. The time is left
// out because it differs from run to run.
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
  // Limit 1, offset 1: skips row 3, the newest, and returns row 2.
  const auto page = listAudit(*db, {1, 1, std::nullopt});
  EXPECT_EQ(summary(*page), std::vector<std::string>{"2|ci|create|bob|failed|user already exists"});
  const auto alices = listAudit(*db, {100, 0, "alice"});
  EXPECT_EQ(summary(*alices), (std::vector<std::string>{"3|bootstrap_admin|delete|alice|ok|",
                                                        "1|ci|create|alice|ok|created"}));
  // An offset past the end is an empty page, not a failure.
  EXPECT_TRUE(listAudit(*db, {100, 5, std::nullopt})->empty());
}

// A request may name a user of a megabyte: it is recorded, in a few hundred
// bytes, and found again by the name as given.
TEST(Audit, EveryTextIsCutShortAndTheUsernameMore) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  const std::string huge(1'000'000, 'u');
  const std::string e = "\xc3\xa9";  // é, two bytes
  // The detail has 1025 bytes, one over the limit of 1024. Room for the three-byte ellipsis leaves
  // 1021 bytes of text.
  recordAudit(*db, {std::string(2000, 'a'), "delete", huge, false, std::string(1023, 'd') + e});
  // Bytes 256 and 257 are the é, so a cut at 256 would split it. The cut moves back to 255, and
  // with the ellipsis 258 bytes are stored.
  recordAudit(*db, {"ci", "delete", std::string(255, 'x') + e + "yyy", false, "User not found"});
  // Both texts are exactly at their limits and stay unchanged.
  recordAudit(*db, {"ci", "delete", std::string(256, 'z'), false, std::string(1024, 'k')});
  // SQLite's length() counts characters in a text but bytes in a blob, hence the casts.
  auto stored = db->query(
      "SELECT length(CAST(username AS BLOB)), length(CAST(actor AS BLOB)), "
      "length(CAST(detail AS BLOB)) FROM audit_log ORDER BY id");
  ASSERT_TRUE(stored);
  std::vector<std::int64_t> lengths;
  while (*stored->next()) {
    for (int column = 0; column < 3; ++column) lengths.push_back(stored->row().integer(column));
  }
  // Three numbers per row, oldest first: username, actor, detail. The first username is 256 bytes
  // plus the ellipsis.
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{259, 1024, 1024, 258, 2, 14, 256, 2, 1024}));

  auto rows = listAudit(*db, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3U);
  const std::string ellipsis = "\xe2\x80\xa6";
  // listAudit returns the newest first, so index 2 is the row recorded first.
  EXPECT_EQ((*rows)[2].username, std::string(256, 'u') + ellipsis);
  EXPECT_EQ((*rows)[2].actor, std::string(1021, 'a') + ellipsis);
  EXPECT_EQ((*rows)[2].detail, std::string(1021, 'd') + ellipsis);  // never half a character
  EXPECT_EQ((*rows)[1].username, std::string(255, 'x') + ellipsis);
  EXPECT_EQ((*rows)[0].username, std::string(256, 'z'));
  EXPECT_EQ((*rows)[0].detail, std::string(1024, 'k'));
  // The name asked for is shortened like the stored one, so the full megabyte finds its row.
  EXPECT_EQ(listAudit(*db, {100, 0, huge})->size(), 1U);
  // At 260 bytes this name is cut to the same stored form and matches too.
  EXPECT_EQ(listAudit(*db, {100, 0, std::string(256, 'u') + "vwxy"})->size(), 1U);
  // One byte past 256 is not cut: the name is compared whole and matches nothing.
  EXPECT_EQ(listAudit(*db, {100, 0, std::string(256, 'u') + "v"})->size(), 0U);
  EXPECT_EQ(listAudit(*db, {100, 0, std::string(256, 'z')})->size(), 1U);
}

// Rows stored before texts were cut come out cut: no answer holds them whole.
TEST(Audit, RowsStoredLongAreCutAsTheyAreRead) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  const std::string huge(300'000, '<');
  // Plain SQL goes around recordAudit, which would have shortened these texts.
  ASSERT_TRUE(
      db->exec("INSERT INTO audit_log (actor, action, username, success, detail) "
               "VALUES (?, ?, ?, 0, ?)",
               {std::string_view(huge), std::string_view(huge), std::string_view(huge),
                std::string_view(huge)}));
  auto rows = listAudit(*db, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1U);
  const std::string ellipsis = "\xe2\x80\xa6";
  EXPECT_EQ((*rows)[0].actor, std::string(1021, '<') + ellipsis);
  EXPECT_EQ((*rows)[0].action, std::string(1021, '<') + ellipsis);
  EXPECT_EQ((*rows)[0].username, std::string(256, '<') + ellipsis);
  EXPECT_EQ((*rows)[0].detail, std::string(1021, '<') + ellipsis);
}

// The changes are kept whole (a cut JSON text would not read); a stored
// text longer than any the service writes is read as none.
TEST(Audit, ChangesAreKeptWholeAndAnOversizedOneIsReadAsNone) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  // Well over the 1024 bytes at which the other texts are cut, yet it must come back unchanged.
  const std::string changes =
      R"({"display_name":{"old":")" + std::string(3000, 'a') + R"(","new":"b"}})";
  recordAudit(*db, {"ci", "update", "alice", true, "changed: display_name", changes});
  // One byte more than the limit.
  const std::string huge(kMaxAuditChangesBytes + 1, '{');
  ASSERT_TRUE(db->exec(
      "INSERT INTO audit_log (actor, action, username, success, changes) VALUES ('x', 'update', "
      "'bob', 1, ?)",
      {std::string_view(huge)}));
  auto rows = listAudit(*db, {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2U);
  // The oversized text comes back empty, but its row is still listed.
  EXPECT_EQ((*rows)[0].changes, "");
  EXPECT_EQ((*rows)[1].changes, changes);
}

// Each filter alone and together, the time range at both ends inclusive.
TEST(Audit, FiltersByActorActionUserAndTime) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  ASSERT_TRUE(db->exec(
      "INSERT INTO audit_log (time, actor, action, username, success) VALUES "
      "('2026-12-01 10:00:00', 'ci', 'create', 'a', 1), ('2026-12-02 10:00:00', 'ops', 'update', "
      "'a', 1), ('2026-12-03 10:00:00', 'ci', 'update', 'b', 1)"));
  // Runs a query and keeps the ids, newest first.
  const auto ids = [&](const AuditQuery& query) {
    std::vector<std::int64_t> out;
    const auto rows = listAudit(*db, query);
    for (const auto& r : *rows) out.push_back(r.id);
    return out;
  };
  AuditQuery byActor;
  byActor.actor = "ci";
  EXPECT_EQ(ids(byActor), (std::vector<std::int64_t>{3, 1}));
  // Both conditions must hold: row 3 is an update of another user, and row 1 has the user but
  // another action.
  AuditQuery byActionAndUser;
  byActionAndUser.action = "update";
  byActionAndUser.username = "a";
  EXPECT_EQ(ids(byActionAndUser), (std::vector<std::int64_t>{2}));
  AuditQuery byTime;
  // Both bounds equal stored times, so a strict comparison at either end would lose a row.
  byTime.since = "2026-12-02 10:00:00";
  byTime.until = "2026-12-03 10:00:00";
  EXPECT_EQ(ids(byTime), (std::vector<std::int64_t>{3, 2}));
}

TEST(Audit, AFailureToRecordIsLoggedNotRaised) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  ASSERT_TRUE(db->exec("DROP TABLE audit_log"));
  ::testing::internal::CaptureStderr();
  // The newline in the name must reach the log escaped, so that the entry stays on one line.
  recordAudit(*db, {"ci", "delete", "eve\n", true, ""});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("audit: failed to record delete of \"eve\\n\": no such table: audit_log"),
            std::string::npos)
      << logged;
  // Reading reports the missing table to its caller, whereas recording leaves just the log line.
  EXPECT_FALSE(listAudit(*db, {}));
}

}  // namespace
}  // namespace quorvane::database
