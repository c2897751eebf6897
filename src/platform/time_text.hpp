#pragma once

#include <ctime>
#include <optional>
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

// An RFC 3339 date-time ("2026-12-14T10:00:00Z", "...T11:00:00.5+01:00"; "T"
// or "t" or a blank between date and time, "Z" or "z" or a numeric offset
// required) as seconds since the epoch, a fraction dropped; none for any
// other text.
std::optional<std::time_t> parseRfc3339(std::string_view text);

// A moment as SQLite's CURRENT_TIMESTAMP writes it (UTC): "2026-12-14 10:00:00".
std::string sqliteUtcText(std::time_t when);

}  // namespace quorvane::platform
