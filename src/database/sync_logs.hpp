#pragma once

// The statements on sync_logs: the users triggers record every change of the
// users table there (CREATE, UPDATE, DELETE rows), and the sync engine its
// own outcomes (SYNC, RESTART rows).

#include <cstdint>
#include <string_view>

#include "database/handle.hpp"

namespace quorvane::database {

// The newest row's id; 0 when there is none.
Result<std::int64_t> lastSyncLogId(Handle& db);

// How many changes of the users table were recorded after the row afterId.
Result<std::int64_t> usersChangesAfter(Handle& db, std::int64_t afterId);

// Records a sync's step (operation "SYNC" or "RESTART") at the local time.
Status recordSyncStep(Handle& db, std::string_view operation, std::string_view username,
                      bool succeeded, std::string_view error, std::string_view timestamp);

}  // namespace quorvane::database
