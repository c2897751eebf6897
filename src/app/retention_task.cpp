/*
 * Deletes old audit_log and sync_logs rows in batches, from a background thread that sleeps
 * between runs. One waitFor serves both the long wait between runs and the short pause between
 * batches, so Stop can end either early. Each run sets nextRun_, which decides how long the loop
 * waits before the next.
 */
#include "app/retention_task.hpp"

#include "database/retention.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::app {
namespace {

using platform::concat;

// Deletes batches with deleteBatch until one comes back short or pause()
// says to stop; returns how many rows went.
platform::Result<std::int64_t> inBatches(
    const std::function<platform::Result<std::int64_t>()>& deleteBatch,
    const std::function<bool()>& pause) {
  std::int64_t removed = 0;
  while (true) {
    auto deleted = deleteBatch();
    if (!deleted) return deleted.error();
    removed += *deleted;
    // A batch below the limit means no more rows qualify: 1,200 old rows go as 500, 500 and 200,
    // with two pauses. Exactly 1,000 take a third batch that removes 0. The short batch is tested
    // first, so no pause follows the last one.
    if (*deleted < kRetentionBatch || !pause()) return removed;
  }
}

}  // namespace

platform::Result<RetentionOutcome> applyRetention(database::Handle& db,
                                                  const RetentionSettings& settings,
                                                  std::int64_t syncLogsCovered,
                                                  const std::function<bool()>& pause) {
  RetentionOutcome outcome;
  if (settings.auditDays > 0) {
    auto removed = inBatches(
        [&] { return database::deleteOldAuditRows(db, settings.auditDays, kRetentionBatch); },
        pause);
    // A failure here ends the run before sync_logs is touched; the prefix tells which table
    // failed.
    if (!removed) return platform::wrap("audit_log", removed.error());
    outcome.auditRows = *removed;
  }
  if (settings.syncLogDays > 0) {
    auto removed = inBatches(
        [&] {
          return database::deleteOldSyncLogs(db, settings.syncLogDays, syncLogsCovered,
                                             kRetentionBatch);
        },
        pause);
    if (!removed) return platform::wrap("sync_logs", removed.error());
    outcome.syncLogRows = *removed;
  }
  return outcome;
}

RetentionTask::RetentionTask(database::HandlePtr db, RetentionSettings settings,
                             std::function<std::int64_t()> syncLogsCovered)
    : db_(std::move(db)), settings_(settings), syncLogsCovered_(std::move(syncLogsCovered)) {}

RetentionTask::~RetentionTask() { Stop(); }

void RetentionTask::Start() {
  if (!settings_.enabled() || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void RetentionTask::Stop() {
  {
    platform::MutexLock lock(mutex_);
    // Never cleared again, so a task started after Stop ends without a run.
    stopped_ = true;
  }
  wakeUp_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool RetentionTask::waitFor(std::chrono::milliseconds time) {
  platform::MutexLock lock(mutex_);
  // The wait yields true once stopped, hence the negation: true here means the time passed and
  // work may go on.
  return !lock.waitFor(wakeUp_, time, [this]() REQUIRES(mutex_) { return stopped_; });
}

void RetentionTask::run() {
  while (waitFor(nextRun_)) runOnce();
}

void RetentionTask::runOnce() {
  // The covered id is read once per run, so the limit for sync_logs stays fixed through all its
  // batches. A Stop during a pause still gives a successful outcome with the rows removed so far.
  auto outcome = applyRetention(*db_, settings_, syncLogsCovered_(),
                                [this] { return waitFor(kRetentionPause); });
  if (!outcome) {
    platform::printLine(
        concat("⚠ Retention failed: ", outcome.error().message(), "; tried again in an hour"));
    nextRun_ = kRetryAfterFailure;
    return;
  }
  if (outcome->auditRows > 0) {
    platform::printLine(concat("✓ Removed ", outcome->auditRows, " rows of audit_log older than ",
                               settings_.auditDays, " days"));
  }
  if (outcome->syncLogRows > 0) {
    platform::printLine(concat("✓ Removed ", outcome->syncLogRows, " rows of sync_logs older than ",
                               settings_.syncLogDays, " days"));
  }
  nextRun_ = kInterval;
}

}  // namespace quorvane::app
