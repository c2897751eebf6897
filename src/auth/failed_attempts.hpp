#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/mutex.hpp"

namespace quorvane::auth {

// Counts token checks per client address in fixed windows, so that no
// address has more than `allowed` wrong tokens hashed per window however many
// connections it opens: each check reserves an attempt before it hashes
// (checks in flight count), a refused token turns its reservation into a
// failure, an admitted one gives it back. Once an address's failures and
// reservations reach `allowed`, it must wait for the window's end before its
// tokens are hashed again.
//
// An IPv6 client counts per /64, the block one subscriber gets. At most
// maxClients addresses are remembered; to make room, windows that ended go
// first, then the oldest window that neither blocks nor has a check in
// flight. A window that still blocks is never dropped: while every window
// blocks, addresses not yet known are refused too (until the first window
// ends), rather than let a flood of addresses wipe out its own blocks.
// Safe for concurrent use.
class FailedAttempts {
 public:
  using Clock = std::chrono::steady_clock;

  FailedAttempts(std::size_t allowed = 10, Clock::duration window = std::chrono::minutes(1),
                 std::size_t maxClients = 4096)
      : allowed_(allowed), window_(window), maxClients_(maxClients) {}
  FailedAttempts(const FailedAttempts&) = delete;
  FailedAttempts& operator=(const FailedAttempts&) = delete;

  // One reserved attempt: given back when it goes out of scope, unless
  // fail() counted it as a failure.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    // The token was refused: the attempt stays counted, as a failure.
    void fail(Clock::time_point now);

   private:
    friend class FailedAttempts;
    Reservation(FailedAttempts* owner, std::string key) : owner_(owner), key_(std::move(key)) {}

    FailedAttempts* owner_;
    std::string key_;
  };

  // A reservation when the client may have a token hashed now; otherwise
  // none and the whole seconds (at least 1) until it may try again.
  struct Admission {
    std::optional<Reservation> reservation;
    std::chrono::seconds retryAfter{0};
  };
  Admission reserve(std::string_view client, Clock::time_point now);

  // What the limit counts a client address as: the address itself, or for
  // IPv6 its /64 ("2001:db8:1:2::/64").
  static std::string clientKey(std::string_view client);

 private:
  struct Window {
    Clock::time_point start;
    std::size_t failures = 0;
    std::size_t inFlight = 0;
  };

  void settle(const std::string& key, bool failed, Clock::time_point now);
  bool ended(const Window& window, Clock::time_point now) const {
    return now >= window.start + window_;
  }
  std::chrono::seconds untilEnd(const Window& window, Clock::time_point now) const;
  // Room for one more address; false when every remembered window must stay.
  bool makeRoom(Clock::time_point now) REQUIRES(mutex_);
  std::chrono::seconds untilRoom(Clock::time_point now) const REQUIRES(mutex_);

  const std::size_t allowed_;
  const Clock::duration window_;
  const std::size_t maxClients_;
  platform::Mutex mutex_;
  std::unordered_map<std::string, Window> clients_ GUARDED_BY(mutex_);
};

}  // namespace quorvane::auth
