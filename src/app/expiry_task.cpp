/*
 * Runs a background loop that asks the users service to disable expired users and prints the
 * result. Stop sets a flag under the mutex, wakes the waiting loop and joins the thread; a run
 * already under way finishes first.
 */
#include "app/expiry_task.hpp"

#include <ctime>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::app {

using platform::concat;

ExpiryTask::ExpiryTask(std::shared_ptr<const users::UsersService> users)
    : users_(std::move(users)) {}

ExpiryTask::~ExpiryTask() { Stop(); }

void ExpiryTask::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void ExpiryTask::Stop() {
  {
    platform::MutexLock lock(mutex_);
    stopped_ = true;
  }
  wakeUp_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ExpiryTask::waitFor(std::chrono::milliseconds time) {
  platform::MutexLock lock(mutex_);
  return !lock.waitFor(wakeUp_, time, [this]() REQUIRES(mutex_) { return stopped_; });
}

void ExpiryTask::run() {
  // Zero makes the first run immediate; the interval applies from the second, and after a failure
  // too.
  std::chrono::milliseconds wait{0};
  while (waitFor(wait)) {
    wait = kInterval;
    auto disabled = users_->disableExpired(std::time(nullptr));
    if (!disabled) {
      platform::printLine(concat("⚠ Expiry failed: ", disabled.error().message()));
    } else if (*disabled > 0) {
      platform::printLine(concat("✓ Disabled ", *disabled, " expired user(s)"));
    }
  }
}

}  // namespace quorvane::app
