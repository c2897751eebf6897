#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/mutex.hpp"

namespace quorvane::auth {

// Runs bcrypt verifications, at most `slots` at once: a flood of wrong tokens
// then holds a few cores, not every core, and an administrator whose token
// is remembered never waits behind it. Others wait for a free slot in turn.
class BcryptGate {
 public:
  explicit BcryptGate(std::size_t slots);
  BcryptGate(const BcryptGate&) = delete;
  BcryptGate& operator=(const BcryptGate&) = delete;

  // tokenMatches within a slot; a stored text that is no bcrypt hash costs
  // no run and no slot.
  bool matches(std::string_view token, const std::string& storedHash);

  // A verification whose answer is thrown away, against a hash of the cost the
  // service writes: a refusal then takes as long whether or not the token's
  // id exists.
  void runDummy();

  // bcrypt runs so far, dummies included (for tests and benchmarks).
  std::size_t runs() const { return runs_.load(); }

  // The default: the number of cores, at least 2.
  static std::size_t defaultSlots();

 private:
  bool verifyInSlot(std::string_view token, const std::string& storedHash);

  const std::size_t slots_;
  platform::Mutex mutex_;
  std::condition_variable freed_;
  std::size_t inUse_ GUARDED_BY(mutex_) = 0;
  std::atomic<std::size_t> runs_{0};
};

}  // namespace quorvane::auth
