/*
 * Hashes tokens with bcrypt through crypt and checks a token against a stored hash. tokenMatches
 * first lets looksLikeBcrypt judge the stored text, then hashes the token again with the stored
 * salt and compares the results. Each run has its own crypt_data, so concurrent calls share no
 * working memory.
 */
#include "auth/token.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cctype>
#include <memory>

namespace quorvane::auth {
namespace {

constexpr unsigned long kCost = 10;
// The shortest prefix, "$2$NN$", has 6 characters, and salt and hash add 53: 59. The bound also
// keeps the fixed indexes in looksLikeBcrypt in range.
constexpr size_t kMinHashSize = 59;

}  // namespace

bool looksLikeBcrypt(std::string_view hash) {
  if (hash.size() < kMinHashSize || hash[0] != '$' || hash[1] != '2') return false;
  size_t costAt = 3;
  if (hash[2] != '$') {
    if (hash[3] != '$') return false;
    costAt = 4;
  }
  if (!std::isdigit(static_cast<unsigned char>(hash[costAt])) ||
      !std::isdigit(static_cast<unsigned char>(hash[costAt + 1])) || hash[costAt + 2] != '$') {
    return false;
  }
  // For "$2b$10$" costAt is 4, giving 1 * 10 + 0 = 10.
  const int cost = (hash[costAt] - '0') * 10 + (hash[costAt + 1] - '0');
  return cost >= 4 && cost <= 31;
}

namespace {

// crypt_data is large (about 32 KiB); keep it off the handler threads' stacks.
std::unique_ptr<crypt_data> newCryptData() { return std::make_unique<crypt_data>(); }

}  // namespace

platform::Result<std::string> hashToken(std::string_view token) {
  if (token.size() > kMaxTokenBytes) {
    return platform::Error("bcrypt hash failed: bcrypt: password length exceeds 72 bytes");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return platform::Error("bcrypt hash failed: could not make a salt");
  }
  auto data = newCryptData();
  const std::string key(token);
  const char* hashed = crypt_rn(key.c_str(), setting, data.get(), sizeof *data);
  // crypt_rn can report failure by a text starting with '*' as well as by null.
  if (hashed == nullptr || hashed[0] == '*') {
    return platform::Error("bcrypt hash failed: bcrypt: hashing failed");
  }
  return std::string(hashed);
}

bool tokenMatches(std::string_view token, const std::string& storedHash) {
  // crypt reads the key up to its first NUL: a token holding one would be
  // checked as its beginning only.
  if (token.size() > kMaxTokenBytes || token.find('\0') != std::string_view::npos ||
      !looksLikeBcrypt(storedHash)) {
    return false;
  }
  auto data = newCryptData();
  const std::string key(token);
  // The stored hash serves as the setting: crypt_rn takes cost and salt from its start and repeats
  // them in the result, so whole texts can be compared. The result lives in data, which must last
  // until then.
  const char* computed = crypt_rn(key.c_str(), storedHash.c_str(), data.get(), sizeof *data);
  if (computed == nullptr || computed[0] == '*') return false;
  const std::string_view result(computed);
  return result.size() == storedHash.size() &&
         CRYPTO_memcmp(result.data(), storedHash.data(), result.size()) == 0;
}

}  // namespace quorvane::auth
