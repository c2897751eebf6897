#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "platform/mutex.hpp"
#include "users/users_service.hpp"

namespace quorvane::app {

// Disables the users whose expiry has come, on a thread of its own: right
// after Start (so a moment missed while the service was down is caught up at
// once), then every kInterval. Each disabling is the users service's, with
// its audit row and its sync.
class ExpiryTask {
 public:
  explicit ExpiryTask(std::shared_ptr<const users::UsersService> users);
  ExpiryTask(const ExpiryTask&) = delete;
  ExpiryTask& operator=(const ExpiryTask&) = delete;
  // Stops the thread and waits for it.
  ~ExpiryTask();

  void Start();
  void Stop();

  // Short enough that the users file follows an expiry within seconds; one
  // run is a lookup in an index of the users that have an expiry.
  static constexpr std::chrono::seconds kInterval{2};

 private:
  void run();
  // Waits for the time or for Stop; false when stopped.
  bool waitFor(std::chrono::milliseconds time);

  std::shared_ptr<const users::UsersService> users_;
  std::thread thread_;

  platform::Mutex mutex_;
  std::condition_variable wakeUp_;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace quorvane::app
