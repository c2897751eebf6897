/*
 * Drives HandlerPool with small tasks and checks how many threads it starts, keeps and ends, and
 * what becomes of tasks that throw or are still queued. Tasks report through atomics or stop at a
 * Gate, so a test can hold threads busy, read the counts and then open the gate. Where nothing
 * signals the awaited state, eventually polls for it.
 */
#include "http/handler_pool.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvane::http {
namespace {

using testing::Gate;

using namespace std::chrono_literals;

template <typename Predicate>
bool eventually(Predicate predicate) {
  // The bound only costs time when a test fails, since a true predicate returns at once.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check catches a condition that came true during the final sleep.
  return predicate();
}

TEST(HandlerPool, GrowsSoThatEveryBlockedTaskRunsAtOnce) {
  HandlerPool pool(1024, 10s);
  Gate gate;
  for (int i = 0; i < 40; ++i) pool.post([&gate] { gate.arriveAndWait(); });
  EXPECT_TRUE(gate.waitForArrivals(40));
  EXPECT_EQ(pool.threadCount(), 40U);
  gate.open();
}

TEST(HandlerPool, AThrowingTaskEndsOnlyItself) {
  HandlerPool pool(1, 10s);
  std::atomic<int> finished = 0;
  ::testing::internal::CaptureStderr();
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([] { throw 42; });
  pool.post([&finished] { ++finished; });
  // With a single thread the tasks run one after another, so once the third has counted, both
  // throwing tasks are over.
  EXPECT_TRUE(eventually([&] { return finished == 1; }));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("http: handler task failed: boom"), std::string::npos) << logged;
  EXPECT_NE(logged.find("http: handler task failed: unknown exception"), std::string::npos)
      << logged;
}

TEST(HandlerPool, ReusesIdleThreads) {
  HandlerPool pool(1024, 10s);
  std::atomic<int> finished = 0;
  for (int i = 0; i < 20; ++i) {
    pool.post([&finished] { ++finished; });
    // The idle count has to be awaited too: a post made before the thread is idle again could
    // start a second one.
    ASSERT_TRUE(eventually([&] { return finished == i + 1 && pool.idleCount() == 1; }));
  }
  EXPECT_EQ(pool.threadCount(), 1U);
}

TEST(HandlerPool, QueuesAtTheCeiling) {
  HandlerPool pool(2, 10s);
  Gate gate;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      gate.arriveAndWait();
      ++finished;
    });
  }
  // Two tasks hold both threads at the gate while the other three wait in the queue.
  EXPECT_TRUE(gate.waitForArrivals(2));
  EXPECT_EQ(pool.threadCount(), 2U);
  gate.open();
  EXPECT_TRUE(eventually([&] { return finished == 5; }));
}

TEST(HandlerPool, IdleThreadsEnd) {
  HandlerPool pool(1024, 20ms);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.post([&gate] { gate.arriveAndWait(); });
  ASSERT_TRUE(gate.waitForArrivals(3));
  gate.open();
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == 0; }));
}

TEST(HandlerPool, ATaskMayOwnThePoolItRunsOn) {
  auto pool = std::make_shared<HandlerPool>(4, 10s);
  std::atomic<bool> ran = false;
  // The capture below moves pool away, so the call has to go through a pointer taken beforehand.
  HandlerPool* raw = pool.get();
  raw->post([owned = std::move(pool), &ran]() mutable {
    ran = true;
    owned.reset();  // the pool ends here, on its own thread
  });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(HandlerPool, DestructionRunsWhatIsQueuedAndWaits) {
  std::atomic<int> finished = 0;
  {
    // The inner scope makes the destructor finish before the count is read, and finished outlives
    // the pool whose tasks write to it.
    HandlerPool pool(1, 10s);
    for (int i = 0; i < 5; ++i) {
      pool.post([&finished] {
        std::this_thread::sleep_for(1ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 5);
}

}  // namespace
}  // namespace quorvane::http
