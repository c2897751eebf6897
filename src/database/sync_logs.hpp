#pragma once

// The statements on sync_logs: the users triggers record every change of the
// users table there (CREATE, UPDATE, DELETE rows), and the sync engine its
// own outcomes (SYNC, RESTART rows).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/handle.hpp"

namespace quorvane::database {

// The newest row's id; 0 when there is none.
Result<std::int64_t> lastSyncLogId(Handle& db);

// How many changes of the users table were recorded after the row afterId.
Result<std::int64_t> usersChangesAfter(Handle& db, std::int64_t afterId);

// The users whose rows changed in the rows after afterId up to upToId, each
// once; none when more than most did, or when a change's row names no user
// (then only reading every row tells what changed).
Result<std::optional<std::vector<std::string>>> usersChangedBetween(Handle& db,
                                                                    std::int64_t afterId,
                                                                    std::int64_t upToId,
                                                                    std::size_t most);

// The time of the newest successful row of a sync's step ("SYNC": the users
// file written, "RESTART": Authelia reloaded), as Unix time; none when there
// is none, or its time cannot be read.
Result<std::optional<std::int64_t>> lastSucceeded(Handle& db, std::string_view operation);

// Records a sync's step (operation "SYNC" or "RESTART") at the local time.
Status recordSyncStep(Handle& db, std::string_view operation, std::string_view username,
                      bool succeeded, std::string_view error, std::string_view timestamp);

}  // namespace quorvane::database
