#pragma once

// What the service keeps about users after they are deleted: the usernames
// deleted (when and by whom), so that re-using one is noticed, and the
// clean-up of their second factors and bans in Authelia's storage that is
// still to be done once the users file no longer lists them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/handle.hpp"

namespace quorvane::database {

struct UsernameDeletion {
  std::string deletedAt;  // RFC 3339 (UTC)
  std::string deletedBy;
  std::int64_t secondsAgo = 0;
};

struct PendingCleanup {
  std::string username;
  std::string since;  // RFC 3339 (UTC): when the user was deleted
  std::int64_t attempts = 0;
  std::string lastError;  // empty before the first failure
  // The sync_logs row of the deletion: a users file that holds it no longer
  // lists the user.
  std::int64_t logId = 0;
};

// Remembers the deletion of a user and queues the clean-up of what Authelia
// keeps about them, in one transaction. logId: the newest sync_logs row after
// the deletion.
Status recordDeparture(Handle& db, std::string_view username, std::string_view actor,
                       std::int64_t logId);

// The remembered deletion of the username, if any.
Result<std::optional<UsernameDeletion>> findDeletion(Handle& db, std::string_view username);

// The clean-ups still to do, oldest first.
Result<std::vector<PendingCleanup>> pendingCleanups(Handle& db);
// Records a failed attempt.
Status noteCleanupFailure(Handle& db, std::string_view username, std::string_view error);
// Forgets a clean-up that succeeded.
Status finishCleanup(Handle& db, std::string_view username);

}  // namespace quorvane::database
