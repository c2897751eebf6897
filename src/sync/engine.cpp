#include "sync/engine.hpp"

#include <thread>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"

namespace quorvane::sync {

using platform::concat;

Engine::Engine(database::HandlePtr db, std::string userDatabasePath, bool watchEnabled)
    : db_(std::move(db)),
      userDatabasePath_(std::move(userDatabasePath)),
      watchEnabled_(watchEnabled),
      statePath_(authelia::usersStatePath(db_->path())) {}

std::shared_ptr<Engine> NewEngine(database::HandlePtr db, std::string userDatabasePath,
                                  bool watchEnabled) {
  return std::make_shared<Engine>(std::move(db), std::move(userDatabasePath), watchEnabled);
}

void Engine::Start() {
  // The loop keeps the engine alive; nobody waits for it at shutdown.
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void Engine::TriggerSync() {
  {
    std::lock_guard lock(queueMutex_);
    pending_ = true;
  }
  wakeUp_.notify_one();
}

void Engine::Stop() {
  {
    std::lock_guard lock(queueMutex_);
    stopped_ = true;
  }
  wakeUp_.notify_all();
}

bool Engine::StopWhenSynced(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queueMutex_);
  const bool synced =
      settled_.wait_until(lock, deadline, [this] { return stopped_ || (!pending_ && !syncing_); });
  stopped_ = true;
  lock.unlock();
  wakeUp_.notify_all();
  return synced;
}

bool Engine::waitForRequest() {
  std::unique_lock lock(queueMutex_);
  wakeUp_.wait(lock, [this] { return pending_ || stopped_; });
  if (stopped_) return false;
  if (watchEnabled_ && lastFileWrite_) {
    // The request stays pending while we wait, so later ones merge into it.
    const auto notBefore = *lastFileWrite_ + kWatchQuietPeriod;
    if (wakeUp_.wait_until(lock, notBefore, [this] { return stopped_; })) return false;
  }
  pending_ = false;
  syncing_ = true;
  return true;
}

void Engine::run() {
  while (waitForRequest()) {
    syncNow();
    std::lock_guard lock(queueMutex_);
    syncing_ = false;
    settled_.notify_all();
  }
}

void Engine::syncNow() {
  std::lock_guard sync(mu_);
  if (auto generated = generateYAML(); !generated) {
    platform::printLine(concat("YAML generation failed: ", generated.error().message()));
    logSync("SYNC", "", false, generated.error().message());
    return;
  }
  {
    std::lock_guard lock(queueMutex_);
    lastFileWrite_ = std::chrono::steady_clock::now();
  }
  logSync("SYNC", "", true, "");
  if (watchEnabled_) return;

  if (auto restarted = restartAuthelia(); !restarted) {
    platform::printLine(concat("Authelia restart failed: ", restarted.error().message()));
    logSync("RESTART", "", false, restarted.error().message());
    return;
  }
  logSync("RESTART", "", true, "");
}

void Engine::logSync(const std::string& operation, const std::string& username, bool success,
                     const std::string& errorMsg) {
  const std::string timestamp = platform::rfc3339LocalNow();
  auto inserted = db_->exec(
      "INSERT INTO sync_logs (operation, username, success, error, timestamp) VALUES (?, ?, ?, ?, "
      "?)",
      {operation, username, database::boolParam(success), errorMsg, timestamp});
  if (!inserted) {
    platform::printLine(concat("Failed to log sync event: ", inserted.error().message()));
  }
}

}  // namespace quorvane::sync
