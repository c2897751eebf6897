/*
 * Runs bulk work on background threads and keeps each job's progress and result for its owner to
 * fetch. start makes room, registers the job and launches a thread; run does the work, ends the
 * job and marks its runner done. jobs_ holds what can still be looked up, runners_ the threads to
 * be joined, so a forgotten job can still be running. Threads are joined and expired jobs dropped
 * in passing by later calls, not by a timer. Where both locks are held, the registry's is taken
 * before the job's.
 */
#include "provision/jobs.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace quorvane::provision {
namespace {

using platform::concat;

constexpr std::size_t kJobIdBytes = 16;  // 128 random bits

std::string newJobId() { return platform::randomHex(kJobIdBytes); }

}  // namespace

std::string_view statusName(JobStatus status) {
  switch (status) {
    case JobStatus::running:
      return "running";
    case JobStatus::finished:
      return "finished";
    case JobStatus::interrupted:
      return "interrupted";
  }
  return "running";
}

Job::Job(std::string id, std::string owner, std::size_t total)
    : id_(std::move(id)), owner_(std::move(owner)), total_(total), started_(JobClock::now()) {}

// OPENSSL_cleanse is used because a plain memset before destruction may be optimised away.
Job::~Job() { OPENSSL_cleanse(result_.data(), result_.size()); }

void Job::userDone(bool created) { userDone(created, !created); }

void Job::userDone(bool created, bool failed) {
  platform::MutexLock lock(mutex_);
  ++done_;
  if (created) ++created_;
  if (failed) ++failed_;
}

// An empty string still counts as a result and finishes the job; only nullopt interrupts it.
void Job::end(std::optional<std::string> result) {
  platform::MutexLock lock(mutex_);
  ended_ = JobClock::now();
  if (result) {
    status_ = JobStatus::finished;
    result_ = std::move(*result);
  } else {
    status_ = JobStatus::interrupted;
  }
}

JobState Job::state() const {
  platform::MutexLock lock(mutex_);
  return stateLocked();
}

// Apart from state so that readByOwner can take the snapshot and note the read under one lock.
JobState Job::stateLocked() const {
  // The elapsed time grows while the job runs and stands still once it ended.
  const auto until = status_ == JobStatus::running ? JobClock::now() : ended_;
  JobState state;
  state.id = id_;
  state.status = status_;
  state.total = total_;
  state.done = done_;
  state.created = created_;
  state.failed = failed_;
  state.elapsedSeconds = std::chrono::duration_cast<std::chrono::seconds>(until - started_).count();
  if (status_ == JobStatus::finished) state.result = result_;
  return state;
}

bool Job::ended() const {
  platform::MutexLock lock(mutex_);
  return status_ != JobStatus::running;
}

bool Job::expired(JobClock::time_point now) const {
  platform::MutexLock lock(mutex_);
  // A job exactly kJobKeepTime old is still kept. ended_ means something only after the status has
  // left running, so that is tested first.
  return status_ != JobStatus::running && now - ended_ > kJobKeepTime;
}

JobRead Job::readByOwner() {
  platform::MutexLock lock(mutex_);
  JobRead read{stateLocked(), false};
  // Reads of a running or interrupted job do not count, so the flag is given once, with the result
  // itself.
  if (status_ == JobStatus::finished && !resultRead_) {
    resultRead_ = true;
    read.firstResultRead = true;
  }
  return read;
}

std::optional<JobClock::time_point> Job::evictableSince() const {
  platform::MutexLock lock(mutex_);
  // Interrupted jobs and unread results are never given up for room; they leave by expiry or
  // forget.
  if (status_ != JobStatus::finished || !resultRead_) return std::nullopt;
  return ended_;
}

JobRegistry::~JobRegistry() {
  requestStop();
  std::vector<std::unique_ptr<Runner>> runners;
  {
    platform::MutexLock lock(mutex_);
    // The runners are taken out under the lock but joined without it: run needs mutex_ to finish,
    // so joining while holding it would deadlock.
    runners.swap(runners_);
  }
  for (auto& runner : runners) runner->thread.join();
}

std::shared_ptr<Job> JobRegistry::start(std::string owner, std::size_t total, Work work) {
  platform::MutexLock lock(mutex_);
  // Expired jobs and finished threads go first, so they do not count against the limits.
  tidy(JobClock::now());
  if (!makeRoom(owner)) return nullptr;
  std::string id = newJobId();
  while (jobs_.contains(id)) id = newJobId();
  auto job = std::make_shared<Job>(std::move(id), std::move(owner), total);
  if (stopping_) job->requestStop();
  auto runner = std::make_unique<Runner>();
  runner->job = job;
  try {
    // mutex_ is held until the runner is listed, so even work that ends at once has to wait in run
    // and then finds its runner to mark done.
    runner->thread = std::thread([this, job, work = std::move(work)] { run(job, work); });
  } catch (const std::system_error& error) {
    platform::log(concat("Failed to start a bulk job: ", error.what()));
    return nullptr;
  }
  runners_.push_back(std::move(runner));
  jobs_.emplace(job->id(), job);
  return job;
}

void JobRegistry::run(const std::shared_ptr<Job>& job, const Work& work) {
  std::optional<std::string> result;
  try {
    // An exception leaves result empty, so the job ends as interrupted; escaping the thread it
    // would terminate the process.
    result = work(*job);
  } catch (const std::exception& error) {
    platform::log(concat("Bulk job failed: ", error.what()));
  }
  if (!result) {
    const JobState state = job->state();
    platform::log(concat("Bulk job stopped after ", state.done, " of ", state.total, " users (",
                         state.created, " created); it is interrupted"));
  }
  // The job ends before its runner is marked done, so whoever sees done also sees the final
  // status.
  job->end(std::move(result));
  {
    platform::MutexLock lock(mutex_);
    for (auto& runner : runners_) {
      if (runner->job == job) runner->done = true;
    }
  }
  runnerDone_.notify_all();
}

std::vector<std::pair<JobStatus, std::size_t>> JobRegistry::countByStatus() {
  std::vector<std::pair<JobStatus, std::size_t>> counts;
  // Each status starts with a zero entry, so states without jobs are reported too.
  for (const JobStatus status : kJobStatuses) counts.emplace_back(status, 0);
  const auto now = JobClock::now();
  platform::MutexLock lock(mutex_);
  for (const auto& [id, job] : jobs_) {
    if (job->expired(now)) continue;
    const JobStatus status = job->state().status;
    for (auto& [counted, count] : counts) count += counted == status ? 1 : 0;
  }
  return counts;
}

void JobRegistry::tidy(JobClock::time_point now) {
  std::erase_if(jobs_, [now](const auto& entry) { return entry.second->expired(now); });
  // The predicate joins as a side effect, which works because each runner is tested once.
  std::erase_if(runners_, [](const std::unique_ptr<Runner>& runner) {
    if (!runner->done) return false;
    runner->thread.join();  // it only returns now
    return true;
  });
}

bool JobRegistry::makeRoom(std::string_view owner) {
  // A job deleted while it runs still runs until its users under way are
  // done: it counts until then.
  const auto running = std::count_if(runners_.begin(), runners_.end(), [&](const auto& runner) {
    return !runner->done && runner->job->owner() == owner;
  });
  const auto known = std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
    return entry.second->owner() == owner;
  });
  // The running limit comes first, since forgetting finished jobs cannot help there. An owner at
  // 16 known jobs must give up one of its own; if the registry also held 64, that leaves 63 and no
  // second job has to go.
  if (static_cast<std::size_t>(running) >= kMaxRunningJobsPerOwner) return false;
  if (static_cast<std::size_t>(known) >= kMaxJobsPerOwner && !evictOne(owner)) return false;
  return jobs_.size() < kMaxJobs || evictOne(std::nullopt);
}

bool JobRegistry::evictOne(const std::optional<std::string_view>& owner) {
  auto chosen = jobs_.end();
  JobClock::time_point chosenEnd;
  for (auto entry = jobs_.begin(); entry != jobs_.end(); ++entry) {
    if (owner && entry->second->owner() != *owner) continue;
    const auto since = entry->second->evictableSince();
    // Keeps the earliest end seen so far; on a tie the job met first in id order stays chosen.
    if (!since || (chosen != jobs_.end() && *since >= chosenEnd)) continue;
    chosen = entry;
    chosenEnd = *since;
  }
  if (chosen == jobs_.end()) return false;
  jobs_.erase(chosen);
  return true;
}

std::shared_ptr<Job> JobRegistry::find(std::string_view owner, std::string_view id) {
  // Tidying here makes an expired id unknown even when no job was started since.
  tidy(JobClock::now());
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return nullptr;
  // Compared in constant time: an answer's timing says nothing about whose job it is.
  const std::string& jobOwner = found->second->owner();
  // CRYPTO_memcmp compares equal lengths only, so the sizes are checked first.
  if (jobOwner.size() != owner.size() ||
      CRYPTO_memcmp(jobOwner.data(), owner.data(), owner.size()) != 0) {
    return nullptr;
  }
  return found->second;
}

std::optional<JobRead> JobRegistry::read(std::string_view owner, std::string_view id) {
  platform::MutexLock lock(mutex_);
  const auto job = find(owner, id);
  if (!job) return std::nullopt;
  return job->readByOwner();
}

bool JobRegistry::forget(std::string_view owner, std::string_view id) {
  platform::MutexLock lock(mutex_);
  const auto job = find(owner, id);
  if (!job) return false;
  job->requestStop();
  // The id lives inside the job, which the local pointer keeps alive during the erase. A running
  // thread holds the job too and goes on reporting to it.
  jobs_.erase(job->id());
  return true;
}

void JobRegistry::requestStop() {
  platform::MutexLock lock(mutex_);
  stopping_ = true;
  // Goes through runners_ rather than jobs_, so forgotten jobs still running are reached as well.
  for (const auto& runner : runners_) runner->job->requestStop();
}

bool JobRegistry::waitStopped(JobClock::time_point deadline) {
  platform::MutexLock lock(mutex_);
  // This only waits: without an earlier requestStop, jobs run to their natural end. After a missed
  // deadline the threads carry on, and the destructor still joins them.
  const bool allDone = lock.waitUntil(runnerDone_, deadline, [this]() REQUIRES(mutex_) {
    return std::all_of(runners_.begin(), runners_.end(),
                       [](const std::unique_ptr<Runner>& runner) { return runner->done; });
  });
  if (allDone) tidy(JobClock::now());
  return allDone;
}

}  // namespace quorvane::provision
