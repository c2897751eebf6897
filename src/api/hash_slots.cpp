/*
 * Limits how many slots are held at once: acquire waits for room and release wakes one waiter.
 */
#include "api/hash_slots.hpp"

namespace quorvane::api {

HashSlots::Slot HashSlots::acquire() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return inUse_ < limit_; });
  ++inUse_;
  return Slot(*this);
}

void HashSlots::release() {
  {
    std::lock_guard lock(mutex_);
    --inUse_;
  }
  freed_.notify_one();
}

// A limit of 0 becomes 1, or acquire would wait forever. Raising it can admit several waiters, so
// all are woken.
void HashSlots::setLimit(std::size_t limit) {
  {
    std::lock_guard lock(mutex_);
    limit_ = limit < 1 ? 1 : limit;
  }
  freed_.notify_all();
}

std::size_t HashSlots::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

HashSlots& hashSlots() {
  static HashSlots slots(1);
  return slots;
}

}  // namespace quorvane::api
