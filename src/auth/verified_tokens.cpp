#include "auth/verified_tokens.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace quorvane::auth {
namespace {

// OpenSSL 3's SHA256() looks the algorithm up by name at every call, half of
// the cost of digesting a token: it is looked up once. Never freed: it lives
// as long as the process.
const EVP_MD* sha256() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

}  // namespace

TokenDigest digestOf(std::string_view token) {
  TokenDigest digest{};
  const EVP_MD* algorithm = sha256();
  if (algorithm != nullptr &&
      EVP_Digest(token.data(), token.size(), digest.data(), nullptr, algorithm, nullptr) == 1) {
    return digest;
  }
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return digest;
}

std::optional<VerifiedTokens::Entry> VerifiedTokens::find(const TokenDigest& key) const {
  platform::MutexLock lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void VerifiedTokens::remember(const TokenDigest& key, Entry entry) {
  platform::MutexLock lock(mutex_);
  if (entries_.size() >= capacity_ && !entries_.contains(key)) entries_.erase(entries_.begin());
  entries_.insert_or_assign(key, std::move(entry));
}

void VerifiedTokens::forget(const TokenDigest& key) {
  platform::MutexLock lock(mutex_);
  entries_.erase(key);
}

bool VerifiedTokens::useRecordDue(const TokenDigest& key, Clock::time_point now,
                                  Clock::duration interval) {
  platform::MutexLock lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || now - found->second.useRecorded < interval) return false;
  found->second.useRecorded = now;
  return true;
}

std::size_t VerifiedTokens::size() const {
  platform::MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace quorvane::auth
