#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::api {

// A token's name is at most 64 bytes: a body of a few KiB holds any request.
inline constexpr std::size_t kMaxTokenBodyBytes = std::size_t{4} << 10;

// Decodes POST /api/tokens: {"name": "NAME"}, one JSON object of valid UTF-8
// with nothing after it; any other member is refused. The name's own rules
// are the token administration's (auth::checkNewTokenName). Errors are the
// 400 answer's message.
platform::Result<std::string> decodeTokenCreate(std::string_view body);

}  // namespace quorvane::api
