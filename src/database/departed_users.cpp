/*
 * Records user deletions in two tables: deleted_usernames remembers who deleted a username and
 * when, while factor_cleanups queues the follow-up work. recordDeparture fills both, and
 * findDeletion later reads the first. A queued row comes out through pendingCleanups and stays
 * there, gathering failures through noteCleanupFailure, until finishCleanup deletes it.
 */
#include "database/departed_users.hpp"

#include "database/audit.hpp"
#include "platform/time_text.hpp"
#include "platform/utf8.hpp"

namespace quorvane::database {
namespace {

std::string shortText(std::string_view text) {
  return platform::shortened(text, kMaxAuditTextBytes);
}

}  // namespace

Status recordDeparture(Handle& db, std::string_view username, std::string_view actor,
                       std::int64_t logId) {
  const std::string deletedBy = shortText(actor);
  auto transaction = db.begin();
  if (!transaction) return transaction.error();
  // Both inserts are upserts, so a username deleted a second time replaces its deletion time and
  // actor, while its queued clean-up takes only the new log_id.
  for (const auto& [sql, params] : std::vector<std::pair<std::string_view, std::vector<Param>>>{
           {"INSERT INTO deleted_usernames (username, deleted_by) VALUES (?, ?) "
            "ON CONFLICT(username) DO UPDATE SET deleted_at = CURRENT_TIMESTAMP, "
            "deleted_by = excluded.deleted_by",
            {username, deletedBy}},
           {"INSERT INTO factor_cleanups (username, log_id) VALUES (?, ?) "
            "ON CONFLICT(username) DO UPDATE SET log_id = excluded.log_id",
            {username, logId}}}) {
    auto statement = transaction->prepare(sql);
    if (!statement) return statement.error();
    if (auto bound = statement->bind(params); !bound) return bound;
    // Returning before the commit lets the Transaction destructor roll back, so neither row is
    // kept without the other.
    if (auto done = statement->step(); !done) return done.error();
  }
  return transaction->commit();
}

Result<std::optional<UsernameDeletion>> findDeletion(Handle& db, std::string_view username) {
  // julianday counts days, so the difference times 86400 gives seconds: half a day is 0.5 * 86400
  // = 43200.
  auto rows = db.query(
      "SELECT deleted_at, deleted_by, "
      "CAST((julianday('now') - julianday(deleted_at)) * 86400 AS INTEGER) "
      "FROM deleted_usernames WHERE username = ?",
      {username});
  if (!rows) return rows.error();
  auto found = rows->next();
  if (!found) return found.error();
  // No row is a successful empty answer, distinct from a failed query.
  if (!*found) return std::optional<UsernameDeletion>();
  const Row row = rows->row();
  return std::optional<UsernameDeletion>(UsernameDeletion{
      platform::sqliteTimeToRfc3339(row.textView(0)), row.text(1), row.integer(2)});
}

Result<std::vector<PendingCleanup>> pendingCleanups(Handle& db) {
  auto rows = db.query(
      "SELECT username, requested_at, attempts, last_error, log_id FROM factor_cleanups "
      "ORDER BY requested_at, username");
  if (!rows) return rows.error();
  std::vector<PendingCleanup> pending;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) return pending;
    const Row row = rows->row();
    pending.push_back({row.text(0), platform::sqliteTimeToRfc3339(row.textView(1)), row.integer(2),
                       row.text(3), row.integer(4)});
  }
}

// A username with no queued row updates nothing and still returns success.
Status noteCleanupFailure(Handle& db, std::string_view username, std::string_view error) {
  auto updated = db.exec(
      "UPDATE factor_cleanups SET attempts = attempts + 1, last_error = ? WHERE username = ?",
      {shortText(error), username});
  if (!updated) return updated.error();
  return platform::success();
}

Status finishCleanup(Handle& db, std::string_view username) {
  auto deleted = db.exec("DELETE FROM factor_cleanups WHERE username = ?", {username});
  if (!deleted) return deleted.error();
  return platform::success();
}

}  // namespace quorvane::database
