#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::auth {

// bcrypt of the token: version 2a, cost 10, a fresh salt from the system's
// random source. Tokens over 72 bytes are refused rather than cut short.
platform::Result<std::string> hashToken(std::string_view token);

// True when the token matches the stored bcrypt hash ($2a$, $2b$, $2y$, cost
// 4 to 31). A stored text that is no valid bcrypt hash never matches.
bool tokenMatches(std::string_view token, const std::string& storedHash);

}  // namespace quorvane::auth
