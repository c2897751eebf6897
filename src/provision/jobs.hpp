#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.hpp"

namespace quorvane::provision {

using JobClock = std::chrono::steady_clock;

// How long a job that ended stays known, its result with it.
inline constexpr std::chrono::hours kJobKeepTime{1};
// How many jobs are known at once, running or ended; beyond, no new one starts.
inline constexpr std::size_t kMaxJobs = 64;
// The same for the jobs of one token, and how many of them may run at once:
// one administrator cannot take every place.
inline constexpr std::size_t kMaxJobsPerOwner = 16;
inline constexpr std::size_t kMaxRunningJobsPerOwner = 4;
// The Retry-After of a request refused for want of a place for its job.
inline constexpr int kJobRetrySeconds = 60;

enum class JobStatus { running, finished, interrupted };
inline constexpr JobStatus kJobStatuses[] = {JobStatus::running, JobStatus::finished,
                                             JobStatus::interrupted};

std::string_view statusName(JobStatus status);

// What GET /api/jobs/{id} shows of a job.
struct JobState {
  std::string id;
  JobStatus status = JobStatus::running;
  std::size_t total = 0;
  std::size_t done = 0;
  std::size_t created = 0;
  std::size_t failed = 0;  // done, but neither created nor left as it was
  std::int64_t elapsedSeconds = 0;
  std::string result;  // once finished: the batch's answer, as the work made it
};

// What the owner's read of a job gives.
struct JobRead {
  JobState state;
  bool firstResultRead = false;  // the first read that held the result
};

// One bulk creation run in the background for the token that started it
// (its owner: Request::credential). Its progress is written by the batch's
// threads and read by the jobs routes.
class Job {
 public:
  Job(std::string id, std::string owner, std::size_t total);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Overwrites the result before its memory is given back: it holds passwords.
  ~Job();

  const std::string& id() const { return id_; }
  const std::string& owner() const { return owner_; }

  // After each user; created as UserOutcome::created says (any other
  // outcome of a creation failed).
  void userDone(bool created);
  // After each user of a job whose users may also end neither created nor
  // failed (an action that found nothing to change).
  void userDone(bool created, bool failed);
  // Once no further user will start: finished with the whole answer, or
  // interrupted (no result) when the job was stopped before its last user.
  void end(std::optional<std::string> result);

  // Asks the batch to start no further user; the users under way finish.
  void requestStop() { stopRequested_ = true; }
  bool stopRequested() const { return stopRequested_; }

  JobState state() const;
  bool ended() const;
  // Ended longer than kJobKeepTime before now.
  bool expired(JobClock::time_point now) const;

  // The state as its owner reads it, noting whether this is the first read
  // that holds the result (the placeholder passwords).
  JobRead readByOwner();
  // Finished, and its result read by its owner: the one kind of job that
  // may be forgotten before its hour is over to make room. Its end, the
  // order in which such jobs go, otherwise none.
  std::optional<JobClock::time_point> evictableSince() const;

 private:
  const std::string id_;
  const std::string owner_;
  const std::size_t total_;
  const JobClock::time_point started_;
  std::atomic<bool> stopRequested_{false};

  mutable platform::Mutex mutex_;
  JobStatus status_ GUARDED_BY(mutex_) = JobStatus::running;
  std::size_t done_ GUARDED_BY(mutex_) = 0;
  std::size_t created_ GUARDED_BY(mutex_) = 0;
  std::size_t failed_ GUARDED_BY(mutex_) = 0;
  JobClock::time_point ended_ GUARDED_BY(mutex_);
  std::string result_ GUARDED_BY(mutex_);
  bool resultRead_ GUARDED_BY(mutex_) = false;

  JobState stateLocked() const REQUIRES(mutex_);
};

// The jobs of this process, in memory only: owned by the application, so the
// next start knows none. Each job runs on a thread of its own.
class JobRegistry {
 public:
  // The work of a job: runs the batch, reports each user to the job, and
  // returns the whole answer, or none when it stopped early.
  using Work = std::function<std::optional<std::string>(Job&)>;

  JobRegistry() = default;
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;
  // Stops every job and waits for their threads.
  ~JobRegistry();

  // Registers a job of `total` users for the owner under a new id (128
  // random bits, in hex) and starts work on a thread of its own. None when
  // the owner has kMaxRunningJobsPerOwner running, or when kMaxJobsPerOwner
  // of its jobs (or kMaxJobs in all) are known and none of them may make
  // room (a finished job whose result its owner read goes first, the one
  // that ended first), or when the thread cannot be started. After
  // requestStop, a job still starts but stops before its first user.
  std::shared_ptr<Job> start(std::string owner, std::size_t total, Work work);

  // The owner's read of its job: none for an unknown or expired id, and for
  // the job of another owner (whose existence it does not learn).
  std::optional<JobRead> read(std::string_view owner, std::string_view id);

  // Forgets the owner's job and its result; a running one starts no further
  // user. False for an unknown or expired id, and for another owner's job.
  bool forget(std::string_view owner, std::string_view id);

  // Asks every job, running or yet to start, to start no further user.
  void requestStop();

  // How many jobs are known (not expired, not forgotten) in each state, for
  // every state in the order of kJobStatuses.
  std::vector<std::pair<JobStatus, std::size_t>> countByStatus();

  // Waits until every job's thread has ended, or the deadline passed (false).
  bool waitStopped(JobClock::time_point deadline);

 private:
  struct Runner {
    std::shared_ptr<Job> job;
    std::thread thread;
    bool done = false;  // the thread has nothing left to do but return
  };

  void run(const std::shared_ptr<Job>& job, const Work& work);
  // Drops expired jobs and joins the threads that are done. Under mutex_.
  void tidy(JobClock::time_point now) REQUIRES(mutex_);
  // The owner's job of that id, or none.
  std::shared_ptr<Job> find(std::string_view owner, std::string_view id) REQUIRES(mutex_);
  // Room for one more job of the owner, by forgetting read results if need be.
  bool makeRoom(std::string_view owner) REQUIRES(mutex_);
  // Forgets the finished, read job (of the owner, or of anyone when
  // owner is none) that ended first; false when there is none.
  bool evictOne(const std::optional<std::string_view>& owner) REQUIRES(mutex_);

  platform::Mutex mutex_;
  std::condition_variable runnerDone_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_ GUARDED_BY(mutex_);
  std::vector<std::unique_ptr<Runner>> runners_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace quorvane::provision
