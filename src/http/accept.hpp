#pragma once

#include <string_view>

#include "http/message.hpp"

namespace quorvane::http {

// Whether the request's Accept header fields name the media type itself
// (not through a wildcard): every field, every comma-separated range, the
// type compared without regard to case, a range with "q=0" not counting.
bool acceptsMediaType(const Headers& headers, std::string_view type);

}  // namespace quorvane::http
