// The in-memory registry of bulk jobs: states, results, stops, ids and limits.

#include "provision/jobs.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "api/job_json.hpp"
#include "test_support.hpp"

namespace quorvane::provision {
namespace {

using api::encodeJobState;

using namespace std::chrono_literals;

constexpr const char* kOwner = "token-a";

// The owner's view of a job's state, or none.
std::optional<JobState> stateOf(JobRegistry& jobs, const std::string& id,
                                std::string_view owner = kOwner) {
  // A read has an effect: the first one that returns a finished result marks it as read, and the
  // registry may then drop that job to make room. Tests that depend on unread results must not
  // call this helper too early.
  auto read = jobs.read(owner, id);
  if (!read) return std::nullopt;
  return read->state;
}

// Waits (a while at most) until the job's state satisfies the test.
template <typename Test>
std::optional<JobState> waitForState(JobRegistry& jobs, const std::string& id, Test test) {
  const auto deadline = JobClock::now() + 20s;
  // A job that is not found ends the wait at once. When the time is up the last state is returned
  // even if it fails the test, so callers check it themselves.
  while (JobClock::now() < deadline) {
    auto state = stateOf(jobs, id);
    if (!state || test(*state)) return state;
    std::this_thread::sleep_for(5ms);
  }
  return stateOf(jobs, id);
}

JobRegistry::Work instantWork() {
  return [](Job&) { return std::optional<std::string>("{}"); };
}

JobRegistry::Work workUntilOpen(testing::Gate& gate) {
  // The work holds only a reference to the gate, so the gate must outlive it. The tests that use
  // it open the gate and wait for the registry to stop before they return.
  return [&gate](Job&) -> std::optional<std::string> {
    gate.arriveAndWait();
    return std::string("{}");
  };
}

TEST(JobRegistry, AJobReportsItsProgressThenItsResult) {
  JobRegistry jobs;
  testing::Gate gate;
  // Two users are reported before the gate and the third after it, which gives the test a fixed
  // point to read: 2 of 3 done, 1 created, 1 failed.
  auto job = jobs.start(kOwner, 3, [&gate](Job& job) -> std::optional<std::string> {
    job.userDone(true);
    job.userDone(false);
    gate.arriveAndWait();
    job.userDone(true);
    return std::string(R"({"success":true,"created":2,"users":[]})");
  });
  ASSERT_TRUE(job);
  // Both reports come before the arrival, so after this wait the counts are settled.
  ASSERT_TRUE(gate.waitForArrivals(1));
  auto running = stateOf(jobs, job->id());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, JobStatus::running);
  EXPECT_EQ(
      (std::vector<std::size_t>{running->total, running->done, running->created, running->failed}),
      (std::vector<std::size_t>{3, 2, 1, 1}));
  // While the job runs there is no result member at all. The elapsed time is in whole seconds, and
  // 0 holds as long as the test takes less than one.
  EXPECT_EQ(encodeJobState(*running),
            R"({"id":")" + job->id() +
                R"(","status":"running","total":3,"done":2,"created":1,"failed":1,)"
                R"("elapsed_seconds":0})");
  gate.open();
  auto finished = waitForState(jobs, job->id(),
                               [](const JobState& s) { return s.status != JobStatus::running; });
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, JobStatus::finished);
  // The text returned by the work is put in as JSON, not as a quoted string. The outer counts come
  // from userDone, the inner ones from that text.
  EXPECT_EQ(encodeJobState(*finished),
            R"({"id":")" + job->id() +
                R"(","status":"finished","total":3,"done":3,"created":2,"failed":1,)"
                R"("elapsed_seconds":0,"result":{"success":true,"created":2,"users":[]}})");
}

TEST(JobRegistry, IdsAreLongRandomAndUnknownIdsAreNotFound) {
  JobRegistry jobs;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // Each job gets its own owner, because one token may not keep twenty unread results.
    auto job = jobs.start("token-" + std::to_string(i), 1, instantWork());
    ASSERT_TRUE(job);
    EXPECT_TRUE(std::regex_match(job->id(), std::regex("[0-9a-f]{32}"))) << job->id();
    ids.insert(job->id());
  }
  EXPECT_EQ(ids.size(), 20U);
  // Malformed ids and a well-formed one that was never given out get the same answer.
  for (const std::string& unknown :
       std::vector<std::string>{"", "0", "../x", std::string(32, '0')}) {
    EXPECT_FALSE(jobs.read("token-0", unknown)) << unknown;
    EXPECT_FALSE(jobs.forget("token-0", unknown)) << unknown;
  }
}

TEST(JobRegistry, ForgettingARunningJobStopsItAfterTheUserUnderWay) {
  JobRegistry jobs;
  testing::Gate gate;
  std::atomic<int> usersStarted = 0;
  auto job = jobs.start(kOwner, 100, [&](Job& job) -> std::optional<std::string> {
    for (int i = 0; i < 100; ++i) {
      // The work has to ask for itself: a stop takes effect between two users and does not break
      // into one. It returns nullopt when stopped and a text when it came to its end.
      if (job.stopRequested()) return std::nullopt;
      ++usersStarted;
      // Only the first user waits, so the job is forgotten while that user is under way. The next
      // turn sees the stop, and usersStarted stays at 1.
      if (i == 0) gate.arriveAndWait();
      job.userDone(true);
    }
    return std::string("{}");
  });
  ASSERT_TRUE(job);
  ASSERT_TRUE(gate.waitForArrivals(1));
  // The owner loses the job at once, although its work still runs: reading it or forgetting it
  // again finds nothing, yet waitStopped still waits for it.
  EXPECT_TRUE(jobs.forget(kOwner, job->id()));
  EXPECT_FALSE(jobs.read(kOwner, job->id()));
  EXPECT_FALSE(jobs.forget(kOwner, job->id()));
  gate.open();
  EXPECT_TRUE(jobs.waitStopped(JobClock::now() + 20s));
  EXPECT_EQ(usersStarted, 1);
}

TEST(JobRegistry, AStopInterruptsRunningJobsAndThoseStartedAfterIt) {
  JobRegistry jobs;
  testing::Gate gate;
  const auto work = [&gate](Job& job) -> std::optional<std::string> {
    // The first job is past this check and at the gate when the stop comes, so it finishes one
    // user and ends with done at 1. The late job meets the stop at its first check and ends with
    // 0.
    while (!job.stopRequested()) {
      gate.arriveAndWait();
      job.userDone(true);
    }
    return std::nullopt;
  };
  auto first = jobs.start(kOwner, 10, work);
  ASSERT_TRUE(first);
  ASSERT_TRUE(gate.waitForArrivals(1));
  ::testing::internal::CaptureStderr();
  // The capture began before this call and lasts until both jobs have ended, because the log line
  // tells how far the job got and so cannot come before its end.
  jobs.requestStop();
  gate.open();
  // A start after the stop is still accepted and gives a readable job, which ends as interrupted.
  auto late = jobs.start(kOwner, 10, work);
  ASSERT_TRUE(late);
  EXPECT_TRUE(jobs.waitStopped(JobClock::now() + 20s));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const auto stopped = stateOf(jobs, first->id());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, JobStatus::interrupted);
  EXPECT_EQ(stopped->done, 1U);
  EXPECT_EQ(encodeJobState(*stopped).find("result"), std::string::npos);
  EXPECT_EQ(stateOf(jobs, late->id())->status, JobStatus::interrupted);
  EXPECT_EQ(stateOf(jobs, late->id())->done, 0U);
  EXPECT_NE(logged.find("Bulk job stopped after 1 of 10 users (1 created); it is interrupted"),
            std::string::npos)
      << logged;
}

// A job is its token's alone: to another token (the bootstrap
// administrator's is one like the others) it does not exist.
TEST(JobRegistry, OnlyTheTokenThatStartedAJobReadsOrForgetsIt) {
  JobRegistry jobs;
  auto job = jobs.start(kOwner, 1, instantWork());
  ASSERT_TRUE(job);
  ASSERT_TRUE(waitForState(jobs, job->id(), [](const JobState& s) { return s.done == 0; }));
  // Owners are compared exactly: a trailing space or other letter case makes another token, and
  // the empty text is no wildcard.
  for (const std::string& other : std::vector<std::string>{"token-b", "", "token-a ", "TOKEN-A"}) {
    EXPECT_FALSE(jobs.read(other, job->id())) << other;
    EXPECT_FALSE(jobs.forget(other, job->id())) << other;
  }
  // The refused attempts to forget the job must have left it in place for its owner.
  EXPECT_TRUE(jobs.read(kOwner, job->id()));
  EXPECT_TRUE(jobs.forget(kOwner, job->id()));
}

TEST(JobRegistry, TheFirstReadOfTheResultIsTold) {
  JobRegistry jobs;
  testing::Gate gate;
  auto job = jobs.start(kOwner, 1, workUntilOpen(gate));
  ASSERT_TRUE(gate.waitForArrivals(1));
  EXPECT_FALSE(jobs.read(kOwner, job->id())->firstResultRead);  // still running
  gate.open();
  // waitForState would not do here, because it reads the job and could use up the very first read
  // that the test is about.
  EXPECT_TRUE(jobs.waitStopped(JobClock::now() + 20s));
  // The read made while the job ran did not count. The flag is true for the first read after the
  // end and false for the next one.
  const auto first = jobs.read(kOwner, job->id());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state.status, JobStatus::finished);
  EXPECT_TRUE(first->firstResultRead);
  EXPECT_FALSE(jobs.read(kOwner, job->id())->firstResultRead);
}

TEST(JobRegistry, OneTokenRunsAtMostFourAndKeepsAtMostSixteen) {
  JobRegistry jobs;
  testing::Gate gate;
  std::vector<std::shared_ptr<Job>> running;
  for (std::size_t i = 0; i < kMaxRunningJobsPerOwner; ++i) {
    // Each job stays at the gate, so none can end and free its place while the limit is tested.
    running.push_back(jobs.start(kOwner, 1, workUntilOpen(gate)));
    ASSERT_TRUE(running.back());
  }
  EXPECT_FALSE(jobs.start(kOwner, 1, instantWork()));
  EXPECT_TRUE(jobs.start("token-b", 1, instantWork()));  // another token has its own places
  // deleted, a running job still counts until its users under way are done
  EXPECT_TRUE(jobs.forget(kOwner, running.front()->id()));
  EXPECT_FALSE(jobs.start(kOwner, 1, instantWork()));
  gate.open();
  ASSERT_TRUE(jobs.waitStopped(JobClock::now() + 20s));

  // finished but unread results keep their places: three of the first jobs, and these
  std::vector<std::string> ids;
  // One of the first four jobs was forgotten and has ended, so three remain. With limits of four
  // and sixteen, i runs from 3 to 15 and adds thirteen jobs, which makes sixteen.
  for (std::size_t i = kMaxRunningJobsPerOwner - 1; i < kMaxJobsPerOwner; ++i) {
    auto job = jobs.start(kOwner, 1, instantWork());
    ASSERT_TRUE(job) << i;
    ids.push_back(job->id());
    // Without this wait several jobs could still be running, and the limit on running jobs would
    // refuse a start before the limit on kept ones is reached.
    ASSERT_TRUE(jobs.waitStopped(JobClock::now() + 20s));
  }
  EXPECT_FALSE(jobs.start(kOwner, 1, instantWork()));
  // once its owner read one, that one makes room; the unread stay
  ASSERT_TRUE(jobs.read(kOwner, ids[4]));
  auto next = jobs.start(kOwner, 1, instantWork());
  ASSERT_TRUE(next);
  // The new job took the place of the one that was read. All sixteen are unread again, so the
  // start below is refused.
  EXPECT_FALSE(jobs.read(kOwner, ids[4]));
  ASSERT_TRUE(jobs.waitStopped(JobClock::now() + 20s));
  EXPECT_FALSE(jobs.start(kOwner, 1, instantWork()));
  // These reads mark the results as read, so they must come after the last check of the limit.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 4) {
      EXPECT_TRUE(stateOf(jobs, ids[i])) << i;
    }
  }
}

TEST(JobRegistry, NoMoreThanTheLimitAreKeptInAll) {
  JobRegistry jobs;
  std::vector<std::pair<std::string, std::string>> started;  // owner, id
  for (std::size_t i = 0; i < kMaxJobs; ++i) {
    // Eight owners share the jobs, so that the limit on all jobs is met before the limit on one
    // owner.
    const std::string owner = "token-" + std::to_string(i % 8);
    auto job = jobs.start(owner, 1, instantWork());
    ASSERT_TRUE(job) << i;
    started.emplace_back(owner, job->id());
    ASSERT_TRUE(jobs.waitStopped(JobClock::now() + 20s));
  }
  // This token has no jobs yet, so only the limit on all jobs can refuse it.
  EXPECT_FALSE(jobs.start("token-new", 1, instantWork()));
  // a result read by its owner makes room for anyone
  ASSERT_TRUE(jobs.read(started[9].first, started[9].second));
  EXPECT_TRUE(jobs.start("token-new", 1, instantWork()));
  EXPECT_FALSE(jobs.read(started[9].first, started[9].second));
  // The single free place went to the start before, whose result nobody has read.
  EXPECT_FALSE(jobs.start("token-new", 1, instantWork()));
  // Forgetting frees a place even though this result was never read.
  EXPECT_TRUE(jobs.forget(started[0].first, started[0].second));
  EXPECT_TRUE(jobs.start("token-new", 1, instantWork()));
}

TEST(Job, AnEndedJobExpiresAfterAnHourARunningOneNever) {
  Job job("id", kOwner, 1);
  // expired takes the moment to judge by, so nothing has to sleep for an hour. This moment is
  // fixed before the job ends, and the extra second covers the time until end is called; the keep
  // time counts from there.
  const auto later = JobClock::now() + kJobKeepTime + 1s;
  EXPECT_FALSE(job.expired(later));
  job.end(std::string("{}"));
  EXPECT_FALSE(job.expired(JobClock::now() + kJobKeepTime - 1s));
  EXPECT_TRUE(job.expired(later));
}

}  // namespace
}  // namespace quorvane::provision
