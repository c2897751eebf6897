#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mutex.hpp"

namespace quorvane::auth {

// SHA-256 of a token text: the only form in which a token is kept in memory
// beyond its request.
using TokenDigest = std::array<unsigned char, 32>;
TokenDigest digestOf(std::string_view token);

// The tokens that verified successfully, remembered so that a known token
// costs no bcrypt run. Each entry says which stored hash (of which
// api_admins row) the token verified against; the verifier uses an entry only
// while that row still holds that hash, so a revoked or changed token is
// refused at its next request. Failures are never remembered. Safe for
// concurrent use.
class VerifiedTokens {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    std::int64_t adminId = 0;
    std::string storedHash;
    Clock::time_point useRecorded;  // when its last use was written to the database
  };

  explicit VerifiedTokens(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  std::optional<Entry> find(const TokenDigest& key) const;
  // A full cache drops an entry to make room: that token pays one bcrypt run again.
  void remember(const TokenDigest& key, Entry entry);
  void forget(const TokenDigest& key);
  // True (and the time noted) when the token's last use was written longer
  // than interval ago, so the caller writes it now.
  bool useRecordDue(const TokenDigest& key, Clock::time_point now, Clock::duration interval);

  std::size_t size() const;

  static constexpr std::size_t kDefaultCapacity = 1024;

 private:
  const std::size_t capacity_;
  mutable platform::Mutex mutex_;
  std::map<TokenDigest, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace quorvane::auth
