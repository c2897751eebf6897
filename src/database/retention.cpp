/*
 * Builds one DELETE from a table name and its time column and runs it through Handle::exec, so
 * picking the rows and removing them is a single statement. The two public functions differ only
 * in those names and in the highest id they allow.
 */
#include "database/retention.hpp"

#include <limits>
#include <string>

#include "platform/text.hpp"

namespace quorvane::database {
namespace {

using platform::concat;

// The oldest rows of table whose time column is older than the cutoff, up
// to the first row that is not (and never past newestDeletable).
Result<std::int64_t> deleteOldRows(Handle& db, std::string_view table, std::string_view column,
                                   std::int64_t days, std::int64_t newestDeletable,
                                   std::int64_t limit) {
  // A time that julianday cannot read makes this NULL, so such a row neither stops the run nor is
  // deleted.
  const std::string age = concat("julianday(", column, ") < julianday('now', ?)");
  const std::string sql =
      concat("DELETE FROM ", table, " WHERE id IN (SELECT id FROM ", table, " WHERE id < COALESCE(",
             "(SELECT id FROM ", table, " WHERE NOT (", age,
             ") ORDER BY id LIMIT 1), ?) AND id <= ? ", "AND ", age, " ORDER BY id LIMIT ?)");
  const std::string cutoff = concat("-", days, " days");
  // The order follows the question marks. The largest integer stands in for the first row to keep
  // when every row is old enough.
  return db.exec(
      sql, {cutoff, std::numeric_limits<std::int64_t>::max(), newestDeletable, cutoff, limit});
}

}  // namespace

Result<std::int64_t> deleteOldAuditRows(Handle& db, std::int64_t days, std::int64_t limit) {
  return deleteOldRows(db, "audit_log", "time", days, std::numeric_limits<std::int64_t>::max(),
                       limit);
}

Result<std::int64_t> deleteOldSyncLogs(Handle& db, std::int64_t days, std::int64_t newestDeletable,
                                       std::int64_t limit) {
  return deleteOldRows(db, "sync_logs", "timestamp", days, newestDeletable, limit);
}

}  // namespace quorvane::database
