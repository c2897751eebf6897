#include "database/sync_logs.hpp"

namespace quorvane::database {
namespace {

Result<std::int64_t> countOf(Rows rows) {
  auto found = rows.next();
  if (!found) return found.error();
  return *found ? rows.row().integer(0) : 0;
}

}  // namespace

Result<std::int64_t> lastSyncLogId(Handle& db) {
  auto rows = db.query("SELECT COALESCE(MAX(id), 0) FROM sync_logs");
  if (!rows) return rows.error();
  return countOf(std::move(*rows));
}

Result<std::int64_t> usersChangesAfter(Handle& db, std::int64_t afterId) {
  auto rows = db.query(
      "SELECT COUNT(*) FROM sync_logs WHERE id > ? AND operation NOT IN ('SYNC', 'RESTART')",
      {afterId});
  if (!rows) return rows.error();
  return countOf(std::move(*rows));
}

Status recordSyncStep(Handle& db, std::string_view operation, std::string_view username,
                      bool succeeded, std::string_view error, std::string_view timestamp) {
  auto inserted = db.exec(
      "INSERT INTO sync_logs (operation, username, success, error, timestamp) VALUES (?, ?, ?, ?, "
      "?)",
      {operation, username, boolParam(succeeded), error, timestamp});
  if (!inserted) return inserted.error();
  return platform::success();
}

}  // namespace quorvane::database
