// Any Authorization header value: parsing never crashes, and a token it
// accepts is non-empty and holds no space.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/middleware.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto parsed = quorvane::auth::parseAuthorization(value);
  if (parsed.refusal.empty()) {
    if (parsed.token.empty() || parsed.token.find(' ') != std::string_view::npos) std::abort();
  }
  return 0;
}
