#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace quorvane::platform {

// Local time as RFC 3339 with whole seconds: "2025-03-05T14:07:09+01:00",
// or "...Z" when the local offset is zero.
std::string rfc3339Local(std::time_t when);
std::string rfc3339LocalNow();

// A time text as SQLite stores it ("2024-05-01 10:00:00", CURRENT_TIMESTAMP,
// taken as UTC unless it carries an offset) in RFC 3339 form:
// "2024-05-01T10:00:00Z". A fraction of a second is kept without trailing
// zeros. A text that is no recognisable date-time comes back unchanged.
std::string sqliteTimeToRfc3339(std::string_view stored);

}  // namespace quorvane::platform
