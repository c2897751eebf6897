#include "database/audit.hpp"

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quorvane::database {

namespace {

using platform::shortened;

std::string auditText(std::string_view text) { return shortened(text, kMaxAuditTextBytes); }

constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_log (actor, action, username, success, detail, changes) "
    "VALUES (?, ?, ?, ?, ?, ?)";

// The row's texts, cut; the params point into it.
struct AuditTexts {
  explicit AuditTexts(const AuditEntry& entry)
      : actor(auditText(entry.actor)),
        action(auditText(entry.action)),
        username(auditUsername(entry.username)),
        detail(auditText(entry.detail)),
        changes(entry.changes),
        success(entry.success) {}
  std::vector<Param> params() const {
    return {actor, action, username, boolParam(success), detail, changes};
  }
  // changes is not cut: a cut JSON text would not read, and what one change
  // can do to one user is bounded by the rules of its fields.
  std::string actor, action, username, detail, changes;
  bool success;
};

}  // namespace

std::string auditUsername(std::string_view username) {
  return shortened(username, kMaxAuditUsernameBytes);
}

void recordAudit(Handle& db, const AuditEntry& entry) {
  const AuditTexts texts(entry);
  auto recorded = db.exec(kInsertAudit, texts.params());
  if (!recorded) {
    platform::log(platform::concat("audit: failed to record ", entry.action, " of ",
                                   platform::quoted(texts.username), ": ",
                                   recorded.error().message()));
  }
}

Status recordAuditIn(const Transaction& transaction, const AuditEntry& entry) {
  const AuditTexts texts(entry);
  auto statement = transaction.prepare(kInsertAudit);
  if (!statement) return statement.error();
  if (auto bound = statement->bind(texts.params()); !bound) return bound;
  if (auto stepped = statement->step(); !stepped) return stepped.error();
  return platform::success();
}

Result<std::vector<AuditRecord>> listAudit(Handle& db, const AuditQuery& query) {
  // SQLite hands over no more of a text than the cut keeps (and a byte more,
  // to tell a text that must be cut), however long the stored one.
  const auto head = [](std::string_view column, std::size_t bytes) {
    return platform::concat("substr(CAST(", column, " AS BLOB), 1, ", bytes + 1, ")");
  };
  const std::string columns = platform::concat(
      "SELECT id, time, ", head("actor", kMaxAuditTextBytes), ", ",
      head("action", kMaxAuditTextBytes), ", ", head("username", kMaxAuditUsernameBytes),
      ", success, ", head("detail", kMaxAuditTextBytes),
      // Changes longer than any the service writes did not come from it: none.
      ", CASE WHEN length(CAST(changes AS BLOB)) <= ", kMaxAuditChangesBytes,
      " THEN changes ELSE '' END FROM audit_log");
  std::string where;
  std::vector<std::string> texts;  // the parameters' texts, kept while the query runs
  texts.reserve(5);
  const auto add = [&](std::string_view condition, std::string text) {
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
    texts.push_back(std::move(text));
  };
  if (query.username) add("username = ?", auditUsername(*query.username));
  if (query.actor) add("actor = ?", auditText(*query.actor));
  if (query.action) add("action = ?", auditText(*query.action));
  if (query.since) add("time >= ?", *query.since);
  if (query.until) add("time <= ?", *query.until);
  std::vector<Param> params(texts.begin(), texts.end());
  params.emplace_back(query.limit);
  params.emplace_back(query.offset);
  auto rows =
      db.query(platform::concat(columns, where, " ORDER BY id DESC LIMIT ? OFFSET ?"), params);
  if (!rows) return rows.error();
  std::vector<AuditRecord> records;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) return records;
    const Row row = rows->row();
    auto success = row.boolean(5);
    if (!success) return success.error();
    records.push_back({row.integer(0), row.text(1), auditText(row.textView(2)),
                       auditText(row.textView(3)), auditUsername(row.textView(4)), *success,
                       auditText(row.textView(6)), row.text(7)});
  }
}

}  // namespace quorvane::database
