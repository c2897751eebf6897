#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorvane::http {

// Runs handlers off the I/O threads. Handlers block (bcrypt, database waits,
// child processes, mail), so a task never waits for a busy thread: when every
// thread is busy the pool starts another, up to a generous ceiling. Threads
// that stay idle for keepIdle end, so a burst leaves nothing behind.
class HandlerPool {
 public:
  HandlerPool(std::size_t maxThreads, std::chrono::milliseconds keepIdle);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  // Runs what is queued, then waits for the threads to end. Safe to reach
  // from a task of the pool itself (its own thread ends after the task).
  ~HandlerPool();

  void post(std::function<void()> task);

  // Threads alive right now, busy or idle; and those of them waiting for work.
  std::size_t threadCount() const;
  std::size_t idleCount() const;

 private:
  struct Core;
  static void workerLoop(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core_;
};

}  // namespace quorvane::http
