#include "sync/engine.hpp"

#include <algorithm>
#include <ctime>
#include <thread>

#include "database/departed_users.hpp"
#include "database/sync_logs.hpp"
#include "metrics/registry.hpp"
#include "platform/build_id.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"

namespace quorvane::sync {

using platform::concat;

Engine::Engine(database::HandlePtr db, std::string userDatabasePath, bool watchEnabled)
    : db_(std::move(db)),
      userDatabasePath_(std::move(userDatabasePath)),
      watchEnabled_(watchEnabled),
      writer_(platform::programBuildId()) {}

std::shared_ptr<Engine> NewEngine(database::HandlePtr db, std::string userDatabasePath,
                                  bool watchEnabled) {
  return std::make_shared<Engine>(std::move(db), std::move(userDatabasePath), watchEnabled);
}

namespace {

constexpr std::chrono::seconds kFirstRetryDelay{1};
constexpr std::chrono::seconds kMaxRetryDelay{60};

}  // namespace

std::int64_t Engine::lastLogId() const {
  auto last = database::lastSyncLogId(*db_);
  return last ? *last : 0;
}

std::chrono::seconds nextRetryDelay(std::chrono::seconds previous) {
  if (previous.count() == 0) return kFirstRetryDelay;
  return std::min(previous * 2, kMaxRetryDelay);
}

Engine::~Engine() {
  if (!loop_.joinable()) return;
  Stop();
  loop_.join();
}

void Engine::Start() {
  removeLeftoverTemporaryFiles();
  // The users file holds every change made so far: the import has just read
  // it, or the start asked for a sync that catches up.
  coveredLogId_ = lastLogId();
  // Joined at shutdown (or by the destructor), so that no sync writes after
  // the process has said it stopped.
  loop_ = std::thread([this] { run(); });
}

void Engine::TriggerSync() {
  {
    platform::MutexLock lock(queueMutex_);
    pending_ = true;
  }
  wakeUp_.notify_one();
}

void Engine::Stop() {
  {
    platform::MutexLock lock(queueMutex_);
    stopped_ = true;
  }
  wakeUp_.notify_all();
}

bool Engine::stopWhenSynced(std::chrono::steady_clock::time_point deadline) {
  platform::MutexLock lock(queueMutex_);
  const bool synced = lock.waitUntil(settled_, deadline, [this]() REQUIRES(queueMutex_) {
    return stopped_ || (!pending_ && !syncing_);
  });
  stopped_ = true;
  lock.unlock();
  wakeUp_.notify_all();
  // Past the deadline a sync may still be running (a reload that hangs): the
  // caller ends the process rather than wait for it.
  if (!synced) return false;
  if (loop_.joinable()) loop_.join();
  return true;
}

std::optional<bool> Engine::waitForRequest() {
  platform::MutexLock lock(queueMutex_);
  const auto askedOrStopped = [this]() REQUIRES(queueMutex_) { return pending_ || stopped_; };
  if (retryAt_) {
    // A failed sync runs again at its time, or sooner when a change asks.
    lock.waitUntil(wakeUp_, *retryAt_, askedOrStopped);
  } else {
    lock.wait(wakeUp_, askedOrStopped);
  }
  if (stopped_) return std::nullopt;
  // Woken by the retry of the clean-ups alone: the users file is in step.
  const bool fullSync = pending_ || syncFailed_;
  if (!fullSync) {
    retryAt_.reset();
    syncing_ = true;
    return false;
  }
  if (watchEnabled_ && lastFileWrite_) {
    // The request stays pending while we wait, so later ones merge into it.
    const auto notBefore = *lastFileWrite_ + kWatchQuietPeriod;
    if (lock.waitUntil(wakeUp_, notBefore, [this]() REQUIRES(queueMutex_) { return stopped_; }))
      return std::nullopt;
  }
  pending_ = false;
  retryAt_.reset();
  syncing_ = true;
  return true;
}

void Engine::run() {
  while (const auto fullSync = waitForRequest()) {
    const bool synced = *fullSync ? syncNow() : true;
    // What must follow a users file that no longer lists deleted users.
    const bool followed = synced && (!afterSync_ || afterSync_(coveredLogId_));
    scheduleRetry(synced, followed);
  }
}

// A failed sync leaves the users file behind the table (a deleted user can
// still log in) or Authelia unaware of it, until it is tried again: without
// waiting for the next change, at a growing interval, until one succeeds.
void Engine::scheduleRetry(bool synced, bool followed) {
  platform::MutexLock lock(queueMutex_);
  syncing_ = false;
  syncFailed_ = !synced;
  if (synced && followed) {
    retryDelay_ = std::chrono::seconds(0);
  } else {
    retryDelay_ = nextRetryDelay(retryDelay_);
    retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
  }
  settled_.notify_all();
}

bool Engine::syncNow() {
  const metrics::Stopwatch stopwatch;
  const bool synced = attemptSync();
  if (metrics_) metrics_->service().syncs.record(synced, stopwatch.elapsed());
  return synced;
}

bool Engine::attemptSync() {
  platform::MutexLock sync(mu_);
  if (auto generated = generateYAML(); !generated) {
    platform::printLine(concat("YAML generation failed: ", generated.error().message()));
    logSync("SYNC", "", false, generated.error().message());
    return finishAttempt(false, generated.error().message());
  }
  {
    platform::MutexLock lock(queueMutex_);
    lastFileWrite_ = std::chrono::steady_clock::now();
  }
  logSync("SYNC", "", true, "");
  auto refused = auditUsersFile();
  if (watchEnabled_) return finishAttempt(true, "", std::move(refused));

  if (auto restarted = restartAuthelia(); !restarted) {
    platform::printLine(concat("Authelia restart failed: ", restarted.error().message()));
    logSync("RESTART", "", false, restarted.error().message());
    return finishAttempt(false, restarted.error().message(), std::move(refused));
  }
  logSync("RESTART", "", true, "");
  return finishAttempt(true, "", std::move(refused));
}

namespace {

// How many refused users one log line names; the rest are counted.
constexpr std::size_t kRefusalsLogged = 10;

}  // namespace

std::vector<RefusedUser> Engine::auditUsersFile() {
  if (!audit_) return {};
  auto refused = audit_();
  if (!refused) {
    platform::log(concat("Could not check the users file against Authelia's rules: ",
                         refused.error().message()));
    return {};
  }
  if (refused->empty()) return {};
  std::string line = concat("Authelia would refuse the users file (", refused->size(),
                            refused->size() == 1 ? " user" : " users", "): ");
  for (std::size_t i = 0; i < refused->size() && i < kRefusalsLogged; ++i) {
    const auto& user = (*refused)[i];
    if (i > 0) line += "; ";
    line += user.username.empty() ? user.reason
                                  : concat(platform::quoted(user.username), ": ", user.reason);
  }
  if (refused->size() > kRefusalsLogged) {
    line += concat("; and ", refused->size() - kRefusalsLogged, " more");
  }
  platform::log(line);
  return std::move(*refused);
}

bool Engine::finishAttempt(bool success, const std::string& error,
                           std::vector<RefusedUser> refused) {
  const std::size_t refusedCount = refused.size();
  if (refused.size() > SyncAttempt::kRefusedKept) refused.resize(SyncAttempt::kRefusedKept);
  platform::MutexLock lock(queueMutex_);
  lastAttempt_ =
      SyncAttempt{platform::rfc3339LocalNow(), success, error, std::move(refused), refusedCount};
  return success;
}

platform::Result<SyncStatus> Engine::status() {
  SyncStatus status;
  {
    platform::MutexLock lock(queueMutex_);
    status.lastAttempt = lastAttempt_;
    if (retryAt_) {
      const auto wait = std::chrono::duration_cast<std::chrono::seconds>(
          *retryAt_ - std::chrono::steady_clock::now());
      status.nextRetry =
          platform::rfc3339Local(std::time(nullptr) + std::max<long>(0, wait.count()));
    }
  }
  auto waiting = database::usersChangesAfter(*db_, coveredLogId_);
  if (!waiting) return waiting.error();
  status.changesWaiting = *waiting;
  auto cleanups = database::pendingCleanups(*db_);
  if (!cleanups) return cleanups.error();
  status.cleanupsWaiting = std::move(*cleanups);
  // A sync ends with its last step: the reload, unless Authelia watches the file.
  auto succeeded = database::lastSucceeded(*db_, watchEnabled_ ? "SYNC" : "RESTART");
  if (!succeeded) return succeeded.error();
  status.lastSuccess = *succeeded;
  return status;
}

void Engine::logSync(const std::string& operation, const std::string& username, bool success,
                     const std::string& errorMsg) {
  const std::string timestamp = platform::rfc3339LocalNow();
  auto inserted = database::recordSyncStep(*db_, operation, username, success, errorMsg, timestamp);
  if (!inserted) {
    platform::printLine(concat("Failed to log sync event: ", inserted.error().message()));
  }
}

}  // namespace quorvane::sync
