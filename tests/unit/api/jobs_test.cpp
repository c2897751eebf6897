// The in-memory registry of bulk jobs: states, results, stops, ids and limits.

#include "api/jobs.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "test_support.hpp"

namespace quorvane::api {
namespace {

using namespace std::chrono_literals;

// Waits (a while at most) until the job's state satisfies the test.
template <typename Test>
std::optional<JobState> waitForState(JobRegistry& jobs, const std::string& id, Test test) {
  // The twenty seconds merely bound a hang; a change of state is normally seen at the next look,
  // about 5 ms later.
  const auto deadline = JobClock::now() + 20s;
  while (JobClock::now() < deadline) {
    auto state = jobs.state(id);
    // An id the registry does not know ends the wait at once with an empty optional, so callers
    // check it before reading the state.
    if (!state || test(*state)) return state;
    std::this_thread::sleep_for(5ms);
  }
  // Past the deadline the current state is returned even if the test does not hold, so callers
  // check the status again.
  return jobs.state(id);
}

// The gate holds the work after two of three users, one created and one failed, so the state read
// meanwhile is fixed: done 2 is created 1 plus failed 1.
TEST(JobRegistry, AJobReportsItsProgressThenItsResult) {
  JobRegistry jobs;
  testing::Gate gate;
  auto job = jobs.start(3, [&gate](Job& job) -> std::optional<std::string> {
    job.userDone(true);
    job.userDone(false);
    gate.arriveAndWait();
    job.userDone(true);
    return std::string(R"({"success":true,"created":2,"users":[]})");
  });
  ASSERT_TRUE(job);
  ASSERT_TRUE(gate.waitForArrivals(1));
  auto running = jobs.state(job->id());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, JobStatus::running);
  EXPECT_EQ(
      (std::vector<std::size_t>{running->total, running->done, running->created, running->failed}),
      (std::vector<std::size_t>{3, 2, 1, 1}));
  // The text is compared whole, so this relies on getting here soon enough for elapsed_seconds to
  // be 0. A running job has no result member.
  EXPECT_EQ(encodeJobState(*running),
            R"({"id":")" + job->id() +
                R"(","status":"running","total":3,"done":2,"created":1,"failed":1,)"
                R"("elapsed_seconds":0})");
  // Only now can the third user be counted, which brings done to 3 and created to 2. The string
  // the work returns then appears as the result, as JSON and not as a quoted text.
  gate.open();
  auto finished = waitForState(jobs, job->id(),
                               [](const JobState& s) { return s.status != JobStatus::running; });
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, JobStatus::finished);
  EXPECT_EQ(encodeJobState(*finished),
            R"({"id":")" + job->id() +
                R"(","status":"finished","total":3,"done":3,"created":2,"failed":1,)"
                R"("elapsed_seconds":0,"result":{"success":true,"created":2,"users":[]}})");
}

// The 32 zeros have the form of a real id, so the lookup must fail because no job has it and not
// because of its shape.
TEST(JobRegistry, IdsAreLongRandomAndUnknownIdsAreNotFound) {
  JobRegistry jobs;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto job = jobs.start(1, [](Job&) { return std::optional<std::string>("{}"); });
    ASSERT_TRUE(job);
    EXPECT_TRUE(std::regex_match(job->id(), std::regex("[0-9a-f]{32}"))) << job->id();
    ids.insert(job->id());
  }
  EXPECT_EQ(ids.size(), 20U);
  for (const std::string& unknown :
       std::vector<std::string>{"", "0", "../x", std::string(32, '0')}) {
    EXPECT_FALSE(jobs.state(unknown)) << unknown;
    EXPECT_FALSE(jobs.forget(unknown)) << unknown;
  }
}

// The worker is held inside its first user when the job is forgotten. The id is gone at once, so a
// second forget answers false, although the work is still running.
TEST(JobRegistry, ForgettingARunningJobStopsItAfterTheUserUnderWay) {
  JobRegistry jobs;
  testing::Gate gate;
  std::atomic<int> usersStarted = 0;
  auto job = jobs.start(100, [&](Job& job) -> std::optional<std::string> {
    for (int i = 0; i < 100; ++i) {
      if (job.stopRequested()) return std::nullopt;
      ++usersStarted;
      if (i == 0) gate.arriveAndWait();
      job.userDone(true);
    }
    return std::string("{}");
  });
  ASSERT_TRUE(job);
  ASSERT_TRUE(gate.waitForArrivals(1));
  EXPECT_TRUE(jobs.forget(job->id()));
  EXPECT_FALSE(jobs.state(job->id()));
  EXPECT_FALSE(jobs.forget(job->id()));
  gate.open();
  // The work refers to gate and usersStarted, which are destroyed before jobs, so it must have
  // ended before the test returns.
  EXPECT_TRUE(jobs.waitStopped(JobClock::now() + 20s));
  // The stop is checked before the count goes up, so the second pass returns with usersStarted
  // still at 1 of 100.
  EXPECT_EQ(usersStarted, 1);
}

// A registry that was asked to stop still accepts a job, but its work sees the stop at the first
// check and returns nullopt, so it ends as interrupted with done 0.
TEST(JobRegistry, AStopInterruptsRunningJobsAndThoseStartedAfterIt) {
  JobRegistry jobs;
  testing::Gate gate;
  const auto work = [&gate](Job& job) -> std::optional<std::string> {
    while (!job.stopRequested()) {
      gate.arriveAndWait();
      job.userDone(true);
    }
    return std::nullopt;
  };
  auto first = jobs.start(10, work);
  ASSERT_TRUE(first);
  ASSERT_TRUE(gate.waitForArrivals(1));
  ::testing::internal::CaptureStderr();
  // The stop comes while the first job is inside a user. Opening the gate afterwards lets that
  // user finish, hence done is 1; opened first, the loop could go round more often.
  jobs.requestStop();
  gate.open();
  auto late = jobs.start(10, work);
  ASSERT_TRUE(late);
  EXPECT_TRUE(jobs.waitStopped(JobClock::now() + 20s));
  // The capture ends only after waitStopped, so that the line about the first job has been written
  // by then.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const auto stopped = jobs.state(first->id());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, JobStatus::interrupted);
  EXPECT_EQ(stopped->done, 1U);
  EXPECT_EQ(encodeJobState(*stopped).find("result"), std::string::npos);
  EXPECT_EQ(jobs.state(late->id())->status, JobStatus::interrupted);
  EXPECT_EQ(jobs.state(late->id())->done, 0U);
  EXPECT_NE(logged.find("Bulk job stopped after 1 of 10 users (1 created); it is interrupted"),
            std::string::npos)
      << logged;
}

// The work returns at once, yet each job goes on taking up a place: the start after kMaxJobs of
// them is refused until one is forgotten.
TEST(JobRegistry, NoMoreThanTheLimitAreKept) {
  JobRegistry jobs;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxJobs; ++i) {
    auto job = jobs.start(1, [](Job&) { return std::optional<std::string>("{}"); });
    ASSERT_TRUE(job);
    ids.push_back(job->id());
  }
  EXPECT_FALSE(jobs.start(1, [](Job&) { return std::optional<std::string>("{}"); }));
  EXPECT_TRUE(jobs.forget(ids.front()));
  EXPECT_TRUE(jobs.start(1, [](Job&) { return std::optional<std::string>("{}"); }));
}

// The time is passed to expired, so nothing has to wait an hour. The moment in later is taken
// before the job ends; its extra second covers the time between the two.
TEST(Job, AnEndedJobExpiresAfterAnHourARunningOneNever) {
  Job job("id", 1);
  const auto later = JobClock::now() + kJobKeepTime + 1s;
  EXPECT_FALSE(job.expired(later));
  job.end(std::string("{}"));
  EXPECT_FALSE(job.expired(JobClock::now() + kJobKeepTime - 1s));
  EXPECT_TRUE(job.expired(later));
}

}  // namespace
}  // namespace quorvane::api
