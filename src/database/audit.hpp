#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/handle.hpp"

namespace quorvane::database {

// The audit trail of changes made through the API (table audit_log): who,
// what, which user, when, and the outcome. sync_logs stays as it is; this
// table is written only through recordAudit.
//
// How a route records its changes (each change, success or failure, once
// its outcome is known):
//   database::recordAudit(*db_, {r.actor, "update", username, ok, detail});
// - actor: http::Request::actor, set by the auth middleware;
// - action: one of kAuditActions;
// - detail: a short, human text (the status or error the API answered, or
//   what changed, such as "groups: admins, dev"). It is read by every
//   administrator: never a placeholder password, a token, a digest or a hash.
// - changes: what the change did to the user's fields, a JSON object text
//   (users/audit_changes.hpp), "" when it records none; the same care.
// recordAudit never fails the request: a failure to record is logged.
// Every text of a row is cut to kMaxAuditTextBytes, the username to
// kMaxAuditUsernameBytes (platform::shortened: a cut text ends in "…"), so a
// request naming a user of a megabyte (which is still recorded) cannot grow
// the table or the audit answer by as much.
struct AuditEntry {
  std::string_view actor;
  std::string_view action;
  std::string_view username;
  bool success = false;
  std::string_view detail;
  std::string_view changes = {};
};

// The actions the trail knows, as the API shows them: the changes, and
// "job_read", the first read of a bulk job's result (its placeholder
// passwords), whose username is empty, as it is for "token-create" and
// "token-revoke", the changes of administrator tokens through the API.
inline constexpr std::string_view kAuditActions[] = {"create",   "update",         "disable",
                                                     "enable",   "password-reset", "delete",
                                                     "job_read", "token-create",   "token-revoke"};

inline constexpr std::size_t kMaxAuditTextBytes = 1024;
inline constexpr std::size_t kMaxAuditUsernameBytes = 256 + 3;  // 256 bytes and "…"
// Far more than the changes of one user can take (the rules bound every
// field); a longer stored text is read as none.
inline constexpr std::size_t kMaxAuditChangesBytes = std::size_t{256} * 1024;

void recordAudit(Handle& db, const AuditEntry& entry);

// The same row inside a transaction that writes the change it records, so
// that the two are stored together or not at all; an error stops the change.
Status recordAuditIn(const Transaction& transaction, const AuditEntry& entry);

// A username as the trail keeps it (cut to kMaxAuditUsernameBytes).
std::string auditUsername(std::string_view username);

// One stored row; time is SQLite's CURRENT_TIMESTAMP text (UTC).
struct AuditRecord {
  std::int64_t id = 0;
  std::string time;
  std::string actor;
  std::string action;
  std::string username;
  bool success = false;
  std::string detail;
  std::string changes;  // a JSON object text; "" when none was recorded
};

struct AuditQuery {
  std::int64_t limit = 100;
  std::int64_t offset = 0;
  // Only this user's rows when set; a long name matches as recordAudit cut it.
  std::optional<std::string> username;
  // Only the rows of this actor, of this action; compared exactly.
  std::optional<std::string> actor = std::nullopt;
  std::optional<std::string> action = std::nullopt;
  // Only the rows recorded at or after since, at or before until: texts as
  // SQLite's CURRENT_TIMESTAMP writes them (platform::sqliteUtcText).
  std::optional<std::string> since = std::nullopt;
  std::optional<std::string> until = std::nullopt;
};

// The rows newest first. Texts are cut as recordAudit cuts them (rows
// written before it did are cut as they are read).
Result<std::vector<AuditRecord>> listAudit(Handle& db, const AuditQuery& query);

}  // namespace quorvane::database
