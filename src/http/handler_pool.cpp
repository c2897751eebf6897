#include "http/handler_pool.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/text.hpp"

namespace quorvane::http {

struct HandlerPool::Core {
  platform::Mutex mutex;
  std::condition_variable wake;    // a task arrived, or the pool is stopping
  std::condition_variable exited;  // a thread ended
  std::deque<std::function<void()>> tasks GUARDED_BY(mutex);
  std::size_t threads GUARDED_BY(mutex) = 0;
  std::size_t idle GUARDED_BY(mutex) = 0;
  bool stopping GUARDED_BY(mutex) = false;
  std::size_t maxThreads;
  std::chrono::milliseconds keepIdle;
};

namespace {

// The pool whose task runs on this thread, so that a pool destroyed from its
// own task does not wait for itself.
thread_local const void* currentPool = nullptr;

}  // namespace

void HandlerPool::workerLoop(const std::shared_ptr<Core>& core) {
  currentPool = core.get();
  platform::MutexLock lock(core->mutex);
  while (true) {
    if (core->tasks.empty()) {
      if (core->stopping) break;
      ++core->idle;
      const bool woken = lock.waitFor(core->wake, core->keepIdle, [&]() REQUIRES(core->mutex) {
        return !core->tasks.empty() || core->stopping;
      });
      --core->idle;
      if (!woken) break;
      continue;
    }
    {
      auto task = std::move(core->tasks.front());
      core->tasks.pop_front();
      lock.unlock();
      // Whatever a task throws ends only that task, never the process.
      try {
        task();
      } catch (const std::exception& error) {
        platform::log(platform::concat("http: handler task failed: ", error.what()));
      } catch (...) {
        platform::log("http: handler task failed: unknown exception");
      }
      // The task's captures go here, outside the lock: they may own the pool.
    }
    lock.lock();
  }
  // Handlers use OpenSSL (token digests, mail), which keeps per-thread state
  // it frees only when the thread ends, after the pool counted it gone: a
  // process ending in between would leave that state unfreed. Free it now.
  lock.unlock();
  OPENSSL_thread_stop();
  lock.lock();
  --core->threads;
  core->exited.notify_all();
}

HandlerPool::HandlerPool(std::size_t maxThreads, std::chrono::milliseconds keepIdle)
    : core_(std::make_shared<Core>()) {
  core_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  core_->keepIdle = keepIdle;
}

HandlerPool::~HandlerPool() {
  platform::MutexLock lock(core_->mutex);
  core_->stopping = true;
  core_->wake.notify_all();
  const std::size_t own = currentPool == core_.get() ? 1 : 0;
  lock.wait(core_->exited, [&]() REQUIRES(core_->mutex) { return core_->threads <= own; });
}

void HandlerPool::post(std::function<void()> task) {
  platform::MutexLock lock(core_->mutex);
  core_->tasks.push_back(std::move(task));
  if (core_->idle >= core_->tasks.size()) {
    core_->wake.notify_one();
    return;
  }
  // At the ceiling the task waits for the next thread that finishes.
  if (core_->threads >= core_->maxThreads) return;
  try {
    // Detached: a thread may outlive the owner while its task still runs; it
    // holds the core, never the owner.
    std::thread([core = core_] { workerLoop(core); }).detach();
    ++core_->threads;
  } catch (const std::system_error& error) {
    platform::log(platform::concat("http: cannot start a handler thread: ", error.what()));
  }
}

std::size_t HandlerPool::threadCount() const {
  platform::MutexLock lock(core_->mutex);
  return core_->threads;
}

std::size_t HandlerPool::idleCount() const {
  platform::MutexLock lock(core_->mutex);
  return core_->idle;
}

}  // namespace quorvane::http
