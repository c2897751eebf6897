#pragma once

#include <string>
#include <string_view>

namespace quorvane::platform {

// Standard base64 with padding (RFC 4648, section 4).
std::string base64(std::string_view bytes);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding
// (RFC 4648, section 5): safe in a header, a URL and a shell word.
std::string base64Url(std::string_view bytes);

// Two lower-case hex digits per byte.
std::string hex(std::string_view bytes);

// Writes each byte for which keep answers false as "%XX" (upper-case hex
// digits) and every other byte as it is.
std::string percentEncode(std::string_view text, bool (*keep)(unsigned char byte));

// Percent-encodes all but the unreserved characters of RFC 3986: a value
// for a query that reads back as itself.
std::string encodeQueryValue(std::string_view text);

}  // namespace quorvane::platform
