// Any bulk creation body: decoding never crashes, and every text it yields is
// valid UTF-8 (invalid sequences become U+FFFD), the captured attributes
// included; checking them never crashes either.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "api/bulk_request.hpp"
#include "users/attribute_rules.hpp"

namespace {

// Checks the byte structure, not the code point values: each lead byte announces a length, and the
// bytes after it must be continuation bytes.
bool validUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
    // so 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte such as 0x80 fits none and gives 0.
    const size_t length = lead < 0x80         ? 1
                          : (lead >> 5) == 6  ? 2
                          : (lead >> 4) == 14 ? 3
                          : (lead >> 3) == 30 ? 4
                                              : 0;
    // Must come before the inner loop, which reads up to text[i + length - 1].
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = quorvane::api::decodeBulkUserRequest(body);
  // A refused body is a normal outcome; only accepted ones have texts to check.
  if (!decoded) return 0;
  for (const auto& user : decoded->Users) {
    for (const auto* text : {&user.Username, &user.DisplayName, &user.Email}) {
      if (!validUtf8(*text)) std::abort();
    }
    for (const auto group : user.Groups) {
      if (!validUtf8(group)) std::abort();
    }
    if (user.Attributes) {
      // Serializing the whole value lets one check cover the attribute names and nested strings
      // together.
      if (!validUtf8(boost::json::serialize(*user.Attributes))) std::abort();
      const quorvane::config::ExtraAttributeDeclarations declared = {
          {"a", quorvane::config::ExtraAttributeDeclaration::ValueType::Integer, true}};
      (void)quorvane::users::readRequestAttributes(*user.Attributes, declared);
    }
  }
  return 0;
}
