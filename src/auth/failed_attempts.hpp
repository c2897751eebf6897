#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/mutex.hpp"

namespace quorvane::auth {

// Counts failed token checks per client address in fixed windows: after
// `allowed` failures within `window` of the first, the address must wait for
// the window's end before its tokens are hashed again. Remembers at most
// maxClients addresses; past that, windows that ended are dropped first, then
// the oldest. Safe for concurrent use.
class FailedAttempts {
 public:
  using Clock = std::chrono::steady_clock;

  FailedAttempts(std::size_t allowed = 10, Clock::duration window = std::chrono::minutes(1),
                 std::size_t maxClients = 4096)
      : allowed_(allowed), window_(window), maxClients_(maxClients) {}

  // Whole seconds (at least 1) until the address may try again; 0 when it may now.
  std::chrono::seconds retryAfter(std::string_view client, Clock::time_point now);

  void recordFailure(std::string_view client, Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    std::size_t failures = 0;
  };

  void makeRoom(Clock::time_point now) REQUIRES(mutex_);

  const std::size_t allowed_;
  const Clock::duration window_;
  const std::size_t maxClients_;
  platform::Mutex mutex_;
  std::unordered_map<std::string, Window> clients_ GUARDED_BY(mutex_);
};

}  // namespace quorvane::auth
