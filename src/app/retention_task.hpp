#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "database/handle.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace quorvane::app {

// How many days of audit_log and sync_logs to keep; 0 keeps every row.
struct RetentionSettings {
  std::int64_t auditDays = 0;
  std::int64_t syncLogDays = 0;
  bool enabled() const { return auditDays > 0 || syncLogDays > 0; }
};

// How many rows one run removed.
struct RetentionOutcome {
  std::int64_t auditRows = 0;
  std::int64_t syncLogRows = 0;
};

// Rows go this many at a time, each batch its own short transaction, with a
// pause between batches: requests that write wait for one batch at most.
inline constexpr std::int64_t kRetentionBatch = 500;
inline constexpr std::chrono::milliseconds kRetentionPause{20};

// One run: the rows older than the settings allow, in batches, until none is
// left; pause() is called between batches and answers false to stop the run
// there. syncLogsCovered is the newest sync_logs row that may go
// (rows after it are changes the users file may not hold yet).
platform::Result<RetentionOutcome> applyRetention(database::Handle& db,
                                                  const RetentionSettings& settings,
                                                  std::int64_t syncLogsCovered,
                                                  const std::function<bool()>& pause);

// Applies the retention once a day on a thread of its own, the first run
// right after Start; nothing runs when both settings are 0. A run that fails
// is printed and tried again an hour later.
class RetentionTask {
 public:
  RetentionTask(database::HandlePtr db, RetentionSettings settings,
                std::function<std::int64_t()> syncLogsCovered);
  RetentionTask(const RetentionTask&) = delete;
  RetentionTask& operator=(const RetentionTask&) = delete;
  // Stops the thread and waits for it (a batch in progress finishes).
  ~RetentionTask();

  void Start();
  void Stop();

  static constexpr std::chrono::hours kInterval{24};
  static constexpr std::chrono::hours kRetryAfterFailure{1};

 private:
  void run();
  void runOnce();
  // Waits for the time or for Stop; false when stopped.
  bool waitFor(std::chrono::milliseconds time);

  database::HandlePtr db_;
  RetentionSettings settings_;
  std::function<std::int64_t()> syncLogsCovered_;
  std::thread thread_;

  platform::Mutex mutex_;
  std::condition_variable wakeUp_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds nextRun_{0};  // only the task's thread touches it
};

}  // namespace quorvane::app
