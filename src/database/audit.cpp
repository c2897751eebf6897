#include "database/audit.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::database {

void recordAudit(Handle& db, const AuditEntry& entry) {
  auto recorded = db.exec(
      "INSERT INTO audit_log (actor, action, username, success, detail) VALUES (?, ?, ?, ?, ?)",
      {entry.actor, entry.action, entry.username, boolParam(entry.success), entry.detail});
  if (!recorded) {
    platform::log(platform::concat("audit: failed to record ", entry.action, " of ",
                                   platform::quoted(entry.username), ": ",
                                   recorded.error().message()));
  }
}

Result<std::vector<AuditRecord>> listAudit(Handle& db, const AuditQuery& query) {
  constexpr const char* kColumns =
      "SELECT id, time, actor, action, username, success, detail FROM audit_log";
  auto rows = query.username
                  ? db.query(platform::concat(
                                 kColumns, " WHERE username = ? ORDER BY id DESC LIMIT ? OFFSET ?"),
                             {*query.username, query.limit, query.offset})
                  : db.query(platform::concat(kColumns, " ORDER BY id DESC LIMIT ? OFFSET ?"),
                             {query.limit, query.offset});
  if (!rows) return rows.error();
  std::vector<AuditRecord> records;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) return records;
    const Row row = rows->row();
    auto success = row.boolean(5);
    if (!success) return success.error();
    records.push_back({row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4), *success,
                       row.text(6)});
  }
}

}  // namespace quorvane::database
