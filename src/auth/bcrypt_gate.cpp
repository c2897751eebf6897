/*
 * Checks tokens against bcrypt hashes while limiting how many checks run at once. Both matches and
 * runDummy go through verifyInSlot, which waits for a free slot, verifies outside the lock and
 * then wakes one waiter.
 */
#include "auth/bcrypt_gate.hpp"

#include <algorithm>
#include <thread>

#include "auth/token.hpp"
#include "platform/random.hpp"

namespace quorvane::auth {
namespace {

// Made once, on first use: a hash of a random text at the service's cost.
const std::string& dummyHash() {
  static const std::string hash = [] {
    auto hashed = hashToken(platform::randomBytes(16));
    return hashed ? *hashed : std::string();
  }();
  return hash;
}

}  // namespace

// With zero slots each verification would wait forever, so at least one is kept.
BcryptGate::BcryptGate(std::size_t slots) : slots_(std::max<std::size_t>(1, slots)) {}

std::size_t BcryptGate::defaultSlots() { return std::max(2U, std::thread::hardware_concurrency()); }

bool BcryptGate::matches(std::string_view token, const std::string& storedHash) {
  // A stored text of another form is refused without taking a slot.
  if (!looksLikeBcrypt(storedHash)) return false;
  return verifyInSlot(token, storedHash);
}

void BcryptGate::runDummy() { (void)verifyInSlot("", dummyHash()); }

bool BcryptGate::verifyInSlot(std::string_view token, const std::string& storedHash) {
  {
    platform::MutexLock lock(mutex_);
    lock.wait(freed_, [this]() REQUIRES(mutex_) { return inUse_ < slots_; });
    ++inUse_;
  }
  ++runs_;
  const bool matched = tokenMatches(token, storedHash);
  {
    platform::MutexLock lock(mutex_);
    --inUse_;
  }
  freed_.notify_one();
  return matched;
}

}  // namespace quorvane::auth
