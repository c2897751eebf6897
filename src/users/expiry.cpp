/*
 * Turns a requested expiry into the UTC text that is stored, refusing one that is unreadable or
 * not in the future.
 */
#include "users/expiry.hpp"

#include "platform/time_text.hpp"

namespace quorvane::users {

platform::Result<std::string> readExpiry(std::string_view text, std::time_t now) {
  const auto when = platform::parseRfc3339(text);
  if (!when) {
    return platform::Error("must be an RFC 3339 date-time, such as 2026-12-14T10:00:00Z",
                           platform::ErrorKind::invalid);
  }
  // The current second is refused too: with now at 1000, 1000 fails and 1001 passes.
  if (*when <= now) return platform::Error("must be in the future", platform::ErrorKind::invalid);
  return platform::sqliteUtcText(*when);
}

}  // namespace quorvane::users
