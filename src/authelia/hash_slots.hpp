#pragma once

#include <condition_variable>
#include <cstddef>

#include "platform/mutex.hpp"

namespace quorvane::authelia {

// Bounds how many runs of Authelia's hash command are under way at once,
// across every request and job of the process (the application owns the one
// Program that holds them). Each run holds the digest's
// memory (64 MiB at Authelia's default cost), so the bound protects the
// machine's memory as much as its cores.
class HashSlots {
 public:
  explicit HashSlots(std::size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  HashSlots(const HashSlots&) = delete;
  HashSlots& operator=(const HashSlots&) = delete;

  // A slot held until destroyed.
  class Slot {
   public:
    explicit Slot(HashSlots& slots) : slots_(&slots) {}
    Slot(Slot&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_ != nullptr) slots_->release();
    }

   private:
    HashSlots* slots_;
  };

  // Waits until fewer than the limit are in use, then takes a slot.
  Slot acquire();

  // Changes the bound (at least 1); runs already under way keep their slots.
  void setLimit(std::size_t limit);
  std::size_t limit() const;

 private:
  void release();

  mutable platform::Mutex mutex_;
  std::condition_variable freed_;
  std::size_t limit_ GUARDED_BY(mutex_);
  std::size_t inUse_ GUARDED_BY(mutex_) = 0;
};

}  // namespace quorvane::authelia
