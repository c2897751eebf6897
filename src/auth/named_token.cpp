/*
 * Makes, writes and recognises named tokens and checks the names given to them. parseNamedToken is
 * the inverse of text(), so a change to the form must be made in both, and in the length
 * constants. The functions keep no state and never touch stored hashes.
 */
#include "auth/named_token.hpp"

#include <algorithm>

#include "platform/encoding.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace quorvane::auth {
namespace {

constexpr std::string_view kPrefix = "qv_";
constexpr std::size_t kIdBytes = 8;
constexpr std::size_t kIdLength = 2 * kIdBytes;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kSecretLength = 43;  // base64 of 32 bytes without padding
constexpr std::size_t kMaxNameLength = 64;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isBase64UrlChar(char c) { return isAlphanumeric(c) || c == '-' || c == '_'; }

}  // namespace

std::string NamedToken::text() const { return platform::concat(kPrefix, id, "_", secret); }

NamedToken newNamedToken() {
  return {platform::randomHex(kIdBytes), platform::base64Url(platform::randomBytes(kSecretBytes))};
}

std::optional<NamedToken> parseNamedToken(std::string_view text) {
  // 3 + 16 + 1 + 43 = 63 bytes. With the length settled first, the index and substr calls below
  // stay in range.
  if (text.size() != kPrefix.size() + kIdLength + 1 + kSecretLength) return std::nullopt;
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view id = text.substr(kPrefix.size(), kIdLength);
  // The secret is cut by position, not at an underscore, because its alphabet contains '_' too.
  const std::string_view secret = text.substr(kPrefix.size() + kIdLength + 1);
  if (text[kPrefix.size() + kIdLength] != '_') return std::nullopt;
  if (!std::all_of(id.begin(), id.end(), isLowerHex)) return std::nullopt;
  if (!std::all_of(secret.begin(), secret.end(), isBase64UrlChar)) return std::nullopt;
  return NamedToken{std::string(id), std::string(secret)};
}

bool validTokenName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "bootstrap_admin") return false;
  // Only ASCII passes, so no accepted name can hold a space or a control character.
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isAlphanumeric(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace quorvane::auth
