/*
 * Keeps a count of holders under one mutex: acquire sleeps while the count is at the limit, a
 * destroyed Slot calls release to wake one waiter, and setLimit wakes them all to recheck.
 */
#include "authelia/hash_slots.hpp"

namespace quorvane::authelia {

HashSlots::Slot HashSlots::acquire() {
  platform::MutexLock lock(mutex_);
  lock.wait(freed_, [this]() REQUIRES(mutex_) { return inUse_ < limit_; });
  ++inUse_;
  return Slot(*this);
}

void HashSlots::release() {
  {
    platform::MutexLock lock(mutex_);
    --inUse_;
  }
  freed_.notify_one();
}

void HashSlots::setLimit(std::size_t limit) {
  {
    platform::MutexLock lock(mutex_);
    limit_ = limit < 1 ? 1 : limit;
  }
  freed_.notify_all();
}

std::size_t HashSlots::limit() const {
  platform::MutexLock lock(mutex_);
  return limit_;
}

}  // namespace quorvane::authelia
