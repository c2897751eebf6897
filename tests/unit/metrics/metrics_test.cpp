/*
 * Follows a measurement from the instruments that record it to the text a metrics scraper reads.
 * Histogram and RouteMetrics are tried on their own first, then Registry, which hands out the same
 * RouteMetrics for a repeated label, then exposition(), which writes a registry and a separate set
 * of Readings as text. Each test builds its own objects, records into them and reads them back
 * afterwards, so the expected numbers follow from the calls just above.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/instruments.hpp"
#include "metrics/registry.hpp"

namespace quorvane::metrics {
namespace {

using namespace std::chrono_literals;

// Upper bounds in seconds, ascending, while observations arrive in nanoseconds. The +Inf bucket
// has no entry here.
constexpr double kBounds[] = {0.001, 0.5, 2};

TEST(Histogram, EachBoundHoldsWhatIsAtMostIt) {
  Histogram histogram(kBounds);
  // (observed, the first bucket it counts in: an index into kBounds, 3 for +Inf)
  const std::vector<std::pair<std::chrono::nanoseconds, std::size_t>> cases = {
      {0ns, 0},   {-5ns, 0}, {1ms, 0},      {1ms + 1ns, 1}, {500ms, 1},
      {501ms, 2}, {2s, 2},   {2s + 1ns, 3}, {1h, 3},
  };
  // Three bounds and +Inf make four counters.
  std::vector<std::uint64_t> expected(4, 0);
  double sum = 0;
  for (const auto& [observed, bucket] : cases) {
    histogram.observe(observed);
    // Buckets are cumulative: an observation counts in the first one that holds it and in those
    // above. The nine cases end as {3, 5, 7, 9}; 501ms, too long for 0.5, raises just the last
    // two.
    for (std::size_t i = bucket; i < expected.size(); ++i) ++expected[i];
    // A negative duration adds nothing to the sum but still counts as an observation, so -5ns
    // behaves like 0ns.
    sum += static_cast<double>(std::max<std::int64_t>(0, observed.count())) / 1e9;
  }
  const auto snapshot = histogram.snapshot();
  // The snapshot's list stops at the last finite bound. The +Inf figure is its count, hence the
  // dropped last element.
  EXPECT_EQ(snapshot.cumulative, std::vector<std::uint64_t>(expected.begin(), expected.end() - 1));
  EXPECT_EQ(snapshot.count, cases.size());
  EXPECT_DOUBLE_EQ(snapshot.sumSeconds, sum);
}

TEST(RouteMetrics, CountsEachStatusAndClampsImpossibleOnes) {
  RouteMetrics route("GET /x");
  // 99 is counted as 100 and 1000 as 599. Their durations are kept too, so the histogram ends with
  // five observations.
  for (const int status : {200, 200, 404, 99, 1000}) route.record(status, 1ms);
  const std::vector<std::pair<int, std::uint64_t>> expected = {
      {100, 1}, {200, 2}, {404, 1}, {599, 1}};
  EXPECT_EQ(route.answered(), expected);
  EXPECT_EQ(route.durations().snapshot().count, 5U);
}

TEST(RouteMetrics, CountsFromManyThreadsWithoutLosingAny) {
  RouteMetrics route("GET /busy");
  constexpr int kThreads = 4;
  constexpr int kEach = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; route is shared by reference
    // so that they contend for it. Threads 0 and 2 record 200, threads 1 and 3 record 401.
    threads.emplace_back([&route, t] {
      for (int i = 0; i < kEach; ++i) route.record(t % 2 == 0 ? 200 : 401, 1us);
    });
  }
  // Joining before reading makes sure the increments are finished and visible: 2 * 50000 for each
  // status.
  for (auto& thread : threads) thread.join();
  const std::vector<std::pair<int, std::uint64_t>> expected = {{200, 2 * kEach}, {401, 2 * kEach}};
  EXPECT_EQ(route.answered(), expected);
  const auto snapshot = route.durations().snapshot();
  EXPECT_EQ(snapshot.count, std::uint64_t{kThreads} * kEach);
  // 200000 observations of one microsecond add up to 0.2 seconds. The tolerance allows for
  // rounding in binary fractions.
  EXPECT_NEAR(snapshot.sumSeconds, kThreads * kEach * 1e-6, 1e-9);
}

TEST(Registry, GivesOneEntryPerLabel) {
  Registry registry;
  RouteMetrics& first = registry.route("GET /a");
  EXPECT_EQ(&registry.route("GET /a"), &first);
  EXPECT_NE(&registry.route("GET /b"), &first);
  // Requests without a route share the entry labelled "none", so that label can't be told apart
  // from a route of the same name.
  EXPECT_EQ(&registry.unrouted(), &registry.route("none"));
  std::vector<std::string> labels;
  for (const RouteMetrics* route : registry.routes()) labels.push_back(route->route());
  // The comparison depends on order, and also shows that asking twice for "GET /a" added no second
  // entry.
  EXPECT_EQ(labels, (std::vector<std::string>{"GET /a", "GET /b", "none"}));
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character after a match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(Exposition, WritesEveryFamilyOnceWithItsSamples) {
  Registry registry;
  registry.route("GET /api/users/{username}").record(200, 3ms);
  registry.route("GET /api/users/{username}").record(401, 1ms);
  registry.route("/api/").record(401, 1ms);
  registry.route("/api/").record(429, 1ms);
  registry.service().syncs.record(true, 20ms);
  registry.service().hashRuns.record(false, 1s);
  registry.service().mailsSent.add(3);
  Readings readings;
  readings.usersEnabled = 7;
  readings.usersDisabled = 2;
  readings.changesWaiting = 4;
  readings.lastSuccessfulSync = 1765700000;
  readings.jobsByState = {{"running", 1}, {"finished", 0}};
  const std::string text = exposition(registry, readings);

  for (const std::string family :
       {"quorvane_http_requests_total counter", "quorvane_http_request_duration_seconds histogram",
        "quorvane_authentication_failures_total counter",
        "quorvane_authentication_rate_limited_total counter", "quorvane_syncs_total counter",
        "quorvane_sync_duration_seconds histogram",
        "quorvane_sync_last_success_timestamp_seconds gauge", "quorvane_sync_changes_waiting gauge",
        "quorvane_users gauge", "quorvane_hash_runs_total counter",
        "quorvane_hash_run_duration_seconds histogram", "quorvane_jobs gauge",
        "quorvane_mails_total counter"}) {
    // The line feed ties the match to the whole line, type included, and a count of 1 catches a
    // header repeated for each route.
    EXPECT_EQ(countOf(text, "# TYPE " + family + "\n"), 1U) << family;
  }
  // Some samples are derived. The 401 on each of the two routes gives 2 authentication failures,
  // and the 429 gives 1 rate limited. A sync of 20ms misses le="0.01" but falls within le="0.025".
  // The failed hash run still enters its duration histogram, and outcomes or job states with a
  // count of 0 are written out.
  for (const std::string line :
       {"quorvane_http_requests_total{route=\"GET /api/users/{username}\",status=\"200\"} 1\n",
        "quorvane_http_requests_total{route=\"/api/\",status=\"429\"} 1\n",
        "quorvane_http_request_duration_seconds_bucket{route=\"/api/\",le=\"0.001\"} 2\n",
        "quorvane_http_request_duration_seconds_bucket{route=\"/api/\",le=\"+Inf\"} 2\n",
        "quorvane_http_request_duration_seconds_count{route=\"/api/\"} 2\n",
        "quorvane_authentication_failures_total 2\n",
        "quorvane_authentication_rate_limited_total 1\n",
        "quorvane_syncs_total{outcome=\"success\"} 1\n",
        "quorvane_syncs_total{outcome=\"failure\"} 0\n",
        "quorvane_sync_duration_seconds_bucket{le=\"0.01\"} 0\n",
        "quorvane_sync_duration_seconds_bucket{le=\"0.025\"} 1\n",
        "quorvane_sync_duration_seconds_sum 0.02\n",
        "quorvane_sync_last_success_timestamp_seconds 1765700000\n",
        "quorvane_sync_changes_waiting 4\n",
        "quorvane_users{state=\"enabled\"} 7\n",
        "quorvane_users{state=\"disabled\"} 2\n",
        "quorvane_hash_runs_total{outcome=\"failure\"} 1\n",
        "quorvane_hash_run_duration_seconds_bucket{le=\"1\"} 1\n",
        "quorvane_jobs{state=\"running\"} 1\n",
        "quorvane_jobs{state=\"finished\"} 0\n",
        "quorvane_mails_total{outcome=\"sent\"} 3\n",
        "quorvane_mails_total{outcome=\"failed\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.back(), '\n');
}

TEST(Exposition, LeavesOutALastSyncItDoesNotKnow) {
  Registry registry;
  const std::string text = exposition(registry, Readings{});
  EXPECT_NE(text.find("# TYPE quorvane_sync_last_success_timestamp_seconds gauge\n"),
            std::string::npos);
  // The leading line feed and trailing space match a sample line but not the TYPE line, where the
  // name follows a space. The header stays although the value is unknown.
  EXPECT_EQ(text.find("\nquorvane_sync_last_success_timestamp_seconds "), std::string::npos);
}

TEST(Exposition, EscapesLabelValues) {
  Registry registry;
  registry.route("GET /a\"b\\c\nd").record(200, 1ms);
  const std::string text = exposition(registry, Readings{});
  EXPECT_NE(
      text.find("quorvane_http_requests_total{route=\"GET /a\\\"b\\\\c\\nd\",status=\"200\"} 1\n"),
      std::string::npos)
      << text;
  // every line is a comment or a sample: the label's line feed did not end one
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // A raw line feed in the label would leave a line beginning with d", which has neither prefix.
    EXPECT_TRUE(line.starts_with("# ") || line.starts_with("quorvane_")) << line;
    start = end + 1;
  }
}

}  // namespace
}  // namespace quorvane::metrics
