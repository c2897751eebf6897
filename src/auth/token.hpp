#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::auth {

// bcrypt reads only this many bytes of a token: a longer one is refused
// rather than cut short, so no text that merely starts with a token passes.
constexpr std::size_t kMaxTokenBytes = 72;

// bcrypt of the token: version 2a, cost 10, a fresh salt from the system's
// random source. Tokens over 72 bytes are refused rather than cut short.
platform::Result<std::string> hashToken(std::string_view token);

// True when the token matches the stored bcrypt hash ($2a$, $2b$, $2y$, cost
// 4 to 31). A stored text that is no valid bcrypt hash never matches, nor
// does a token over kMaxTokenBytes; neither costs a bcrypt run.
bool tokenMatches(std::string_view token, const std::string& storedHash);

// "$2?$NN$" with a cost from 4 to 31 and at least the salt and hash after it:
// the texts tokenMatches runs bcrypt against.
bool looksLikeBcrypt(std::string_view hash);

}  // namespace quorvane::auth
