#include "database/sync_logs.hpp"

#include <charconv>

namespace quorvane::database {
namespace {

// Takes the rows by value, so their connection is back in the pool when the count is returned.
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
  // After id 7, a SYNC row 8 is not counted and a CREATE row 9 is.
  auto rows = db.query(
      "SELECT COUNT(*) FROM sync_logs WHERE id > ? AND operation NOT IN ('SYNC', 'RESTART')",
      {afterId});
  if (!rows) return rows.error();
  return countOf(std::move(*rows));
}

Result<std::optional<std::vector<std::string>>> usersChangedBetween(Handle& db,
                                                                    std::int64_t afterId,
                                                                    std::int64_t upToId,
                                                                    std::size_t most) {
  using Changed = std::optional<std::vector<std::string>>;
  auto rows = db.query(
      "SELECT DISTINCT username IS NULL, COALESCE(username, '') FROM sync_logs "
      "WHERE id > ? AND id <= ? AND "
      "operation NOT IN ('SYNC', 'RESTART') LIMIT ?",
      {afterId, upToId, static_cast<std::int64_t>(most) + 1});
  if (!rows) return rows.error();
  std::vector<std::string> users;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) break;
    const Row row = rows->row();
    if (row.integer(0) != 0 || users.size() == most) return Changed();
    users.push_back(row.text(1));
  }
  return Changed(std::move(users));
}

Result<std::optional<std::int64_t>> lastSucceeded(Handle& db, std::string_view operation) {
  // SQLite reads the stored RFC 3339 time, offset included; a time it cannot
  // read gives NULL, which reads as "".
  auto rows = db.query(
      "SELECT strftime('%s', timestamp) FROM sync_logs "
      "WHERE operation = ? AND success = 1 ORDER BY id DESC LIMIT 1",
      {operation});
  if (!rows) return rows.error();
  auto found = rows->next();
  if (!found) return found.error();
  std::optional<std::int64_t> when;
  if (!*found) return when;
  const std::string_view text = rows->row().textView(0);
  std::int64_t seconds = 0;
  // The whole text must be a number: the end pointer check refuses one with anything left over,
  // and an empty text gives none.
  const auto read = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (!text.empty() && read.ec == std::errc() && read.ptr == text.data() + text.size()) {
    when = seconds;
  }
  return when;
}

Status recordSyncStep(Handle& db, std::string_view operation, std::string_view username,
                      bool succeeded, std::string_view error, std::string_view timestamp) {
  auto inserted = db.exec(
      "INSERT INTO sync_logs (operation, username, success, error, timestamp) VALUES (?, ?, ?, ?, "
      "?)",
      {operation, username, boolParam(succeeded), error, timestamp});
  // The number of rows is dropped: an insert that succeeds has nothing more to tell.
  if (!inserted) return inserted.error();
  return platform::success();
}

}  // namespace quorvane::database
