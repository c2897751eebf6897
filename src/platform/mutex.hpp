#pragma once

// A mutex and its lock that clang's thread-safety analysis understands
// (-Wthread-safety): a field marked GUARDED_BY(mutex_) may only be touched
// while mutex_ is held, a function marked REQUIRES(mutex_) only be called so.
// With g++ the marks expand to nothing and the types are std::mutex and
// std::unique_lock.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) QUORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) QUORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quorvane::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, or between unlock() and
// lock() as the holder says. A wait releases the mutex while it waits and
// holds it again before it returns, so to the analysis the mutex stays held;
// a predicate that reads guarded fields is marked REQUIRES(the mutex).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  template <typename Predicate>
  void wait(std::condition_variable& condition, Predicate ready) {
    condition.wait(lock_, std::move(ready));
  }
  // false when the deadline passed with ready() still false.
  template <typename Clock, typename Duration, typename Predicate>
  bool waitUntil(std::condition_variable& condition,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    return condition.wait_until(lock_, deadline, std::move(ready));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool waitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& time,
               Predicate ready) {
    return condition.wait_for(lock_, time, std::move(ready));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quorvane::platform
