#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/result.hpp"

// Account expiry: a user may have a moment (users.expires_at, SQLite's UTC
// text) at which the service disables it itself, recording the change under
// kExpiryActor.
namespace quorvane::users {

// The audit trail's actor of the service's own disabling at the expiry: a
// name no token can have (token names are letters, digits, ".", "_", "-").
inline constexpr std::string_view kExpiryActor = "(expiry)";

// An expiry as a request gives it: an RFC 3339 date-time after now, as it is
// stored. The error says why ("must be in the future", "must be an RFC 3339
// date-time, such as 2026-12-14T10:00:00Z").
platform::Result<std::string> readExpiry(std::string_view text, std::time_t now);

}  // namespace quorvane::users
