// Compiled by clang with -Wthread-safety -Werror in two forms: with
// QUORVANE_HOLD_THE_LOCK it must compile, without it must not, which shows that
// the marks of platform/mutex.hpp are live in the clang build.
#include "platform/mutex.hpp"

namespace {

class Counter {
 public:
  void add() {
#ifdef QUORVANE_HOLD_THE_LOCK
    quorvane::platform::MutexLock lock(mutex_);
#endif
    ++count_;
  }

 private:
  quorvane::platform::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

int main() {
  Counter counter;
  counter.add();
}
