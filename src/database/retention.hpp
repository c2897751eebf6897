#pragma once

// Every statement of the retention of the tables that only grow: audit_log
// and sync_logs.

#include <cstdint>

#include "database/handle.hpp"

namespace quorvane::database {

// Deletes at most limit of the oldest rows of audit_log written more than
// days days ago, in one short transaction; returns how many went. Rows are
// taken in the order they were written (by id), and only up to the first one
// that is not yet old enough, so a run reads little more than the rows it
// deletes, and a row dated in the future by a clock set back stays.
Result<std::int64_t> deleteOldAuditRows(Handle& db, std::int64_t days, std::int64_t limit);

// The same for sync_logs, whose rows carry either SQLite's CURRENT_TIMESTAMP
// text (the triggers) or a local RFC 3339 text (the sync engine): both are
// read as times. Rows after newestDeletable stay whatever their age: changes
// that the users file may not hold yet are what GET /api/sync counts.
Result<std::int64_t> deleteOldSyncLogs(Handle& db, std::int64_t days, std::int64_t newestDeletable,
                                       std::int64_t limit);

}  // namespace quorvane::database
