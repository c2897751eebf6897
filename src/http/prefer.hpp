#pragma once

#include <string_view>

#include "http/message.hpp"

namespace quorvane::http {

// Whether the request's Prefer header fields (RFC 7240) name the preference:
// every field, every comma-separated preference, its name compared without
// regard to case, any "=value" and ";parameters" after it ignored.
bool hasPreference(const Headers& headers, std::string_view name);

}  // namespace quorvane::http
