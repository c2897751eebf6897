/*
 * Runs bulk work on threads of its own and keeps each job's progress and result for later reading.
 * JobRegistry::start registers a job and its thread; run calls the work, ends the job, then marks
 * the runner done so that tidy can join it. The registry's mutex guards the job map, the runners
 * and the stopping flag, while each job guards its own counters. Where both locks are held, the
 * registry's is taken first. For shutdown, requestStop comes before waitStopped, and the
 * destructor joins what is left.
 */
#include "api/jobs.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "http/json.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace quorvane::api {
namespace {

using platform::concat;

constexpr std::size_t kJobIdBytes = 16;  // 128 random bits

// Writes each byte as two hex digits, high half first: 0xA7 becomes "a7", so an id has 32
// characters.
std::string newJobId() {
  unsigned char bytes[kJobIdBytes];
  platform::fillRandom(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (const unsigned char byte : bytes) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0F]);
  }
  return id;
}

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

std::string encodeJobState(const JobState& state) {
  http::JsonWriter out;
  out.beginObject();
  out.key("id").string(state.id);
  out.key("status").string(statusName(state.status));
  out.key("total").number(static_cast<std::int64_t>(state.total));
  out.key("done").number(static_cast<std::int64_t>(state.done));
  out.key("created").number(static_cast<std::int64_t>(state.created));
  out.key("failed").number(static_cast<std::int64_t>(state.failed));
  out.key("elapsed_seconds").number(state.elapsedSeconds);
  // Written raw because the result is already JSON; string() would turn it into a quoted text.
  if (state.status == JobStatus::finished) out.key("result").raw(state.result);
  out.endObject();
  return out.take();
}

Job::Job(std::string id, std::size_t total)
    : id_(std::move(id)), total_(total), started_(JobClock::now()) {}

// Wipes the result before its memory is freed; a plain memset here could be optimized away.
Job::~Job() { OPENSSL_cleanse(result_.data(), result_.size()); }

void Job::userDone(bool created) {
  platform::MutexLock lock(mutex_);
  ++done_;
  if (created) ++created_;
}

// Status, end time and result change under one lock, so a reader never sees a finished job without
// its result. No result means interrupted.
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
  // Once the job has ended the clock stops at ended_, so later reads give the same elapsed time.
  const auto until = status_ == JobStatus::running ? JobClock::now() : ended_;
  JobState state;
  state.id = id_;
  state.status = status_;
  state.total = total_;
  state.done = done_;
  state.created = created_;
  // Not counted separately: 10 done with 7 created gives 3 failed.
  state.failed = done_ - created_;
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
  return status_ != JobStatus::running && now - ended_ > kJobKeepTime;
}

JobRegistry::~JobRegistry() {
  requestStop();
  std::vector<std::unique_ptr<Runner>> runners;
  {
    platform::MutexLock lock(mutex_);
    // Taken out under the lock but joined without it, because a running thread still needs the
    // mutex in run; joining while holding it would deadlock.
    runners.swap(runners_);
  }
  for (auto& runner : runners) runner->thread.join();
}

std::shared_ptr<Job> JobRegistry::start(std::size_t total, Work work) {
  platform::MutexLock lock(mutex_);
  // Drops expired jobs first so that they don't take up places; ended jobs still within their keep
  // time do count.
  tidy(JobClock::now());
  if (jobs_.size() >= kMaxJobs) return nullptr;
  std::string id = newJobId();
  while (jobs_.contains(id)) id = newJobId();
  auto job = std::make_shared<Job>(std::move(id), total);
  if (stopping_) job->requestStop();
  auto runner = std::make_unique<Runner>();
  runner->job = job;
  try {
    // The mutex is held until the runner is listed, so even a job that ends at once waits in run
    // and finds its runner to mark.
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
    result = work(*job);
  } catch (const std::exception& error) {
    platform::log(concat("Bulk job failed: ", error.what()));
  }
  if (!result) {
    const JobState state = job->state();
    platform::log(concat("Bulk job stopped after ", state.done, " of ", state.total, " users (",
                         state.created, " created); it is interrupted"));
  }
  // Ends the job before marking its runner, so when waitStopped returns true the jobs it waited
  // for have their final state.
  job->end(std::move(result));
  {
    platform::MutexLock lock(mutex_);
    for (auto& runner : runners_) {
      if (runner->job == job) runner->done = true;
    }
  }
  runnerDone_.notify_all();
}

// Call with the mutex held. Joining under it cannot deadlock, because done is set under the same
// mutex as the thread's last use of it.
void JobRegistry::tidy(JobClock::time_point now) {
  std::erase_if(jobs_, [now](const auto& entry) { return entry.second->expired(now); });
  std::erase_if(runners_, [](const std::unique_ptr<Runner>& runner) {
    if (!runner->done) return false;
    runner->thread.join();  // it only returns now
    return true;
  });
}

std::optional<JobState> JobRegistry::state(std::string_view id) {
  platform::MutexLock lock(mutex_);
  tidy(JobClock::now());
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return std::nullopt;
  return found->second->state();
}

bool JobRegistry::forget(std::string_view id) {
  platform::MutexLock lock(mutex_);
  tidy(JobClock::now());
  const auto found = jobs_.find(id);
  if (found == jobs_.end()) return false;
  // A running job is asked to stop and leaves the map at once; its runner keeps it alive until the
  // thread is joined.
  found->second->requestStop();
  jobs_.erase(found);
  return true;
}

void JobRegistry::requestStop() {
  platform::MutexLock lock(mutex_);
  stopping_ = true;
  for (const auto& runner : runners_) runner->job->requestStop();
}

// Returns true at once when there are no runners. On a timeout the unfinished runners stay listed,
// for a later tidy or the destructor to join.
bool JobRegistry::waitStopped(JobClock::time_point deadline) {
  platform::MutexLock lock(mutex_);
  const bool allDone = lock.waitUntil(runnerDone_, deadline, [this]() REQUIRES(mutex_) {
    return std::all_of(runners_.begin(), runners_.end(),
                       [](const std::unique_ptr<Runner>& runner) { return runner->done; });
  });
  if (allDone) tidy(JobClock::now());
  return allDone;
}

}  // namespace quorvane::api
