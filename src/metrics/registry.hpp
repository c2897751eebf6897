#pragma once

// The service's one registry of measurements: the answers of each HTTP route
// and what the service counts as it runs (syncs, hash runs, mails). The
// application owns it and hands it to what counts. Counting never takes a
// lock (see instruments.hpp); only making a route's entry, which the routers
// do once when their routes are registered, and listing them for a scrape do.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/instruments.hpp"
#include "platform/mutex.hpp"

namespace quorvane::metrics {

// The answers given for one route: how many of each status, and how long
// they took from the request's headers to the answer.
class RouteMetrics {
 public:
  explicit RouteMetrics(std::string route) : route_(std::move(route)) {}

  const std::string& route() const { return route_; }
  void record(int status, std::chrono::nanoseconds took) noexcept;
  // Every status answered at least once and how often, in ascending order.
  std::vector<std::pair<int, std::uint64_t>> answered() const;
  const Histogram& durations() const { return durations_; }

 private:
  // What an HTTP status can be; anything else is counted at the nearest end.
  static constexpr int kFirstStatus = 100;
  static constexpr int kLastStatus = 599;

  const std::string route_;
  std::array<Counter, kLastStatus - kFirstStatus + 1> byStatus_;
  Histogram durations_{kRequestBounds};
};

// Measures from its making to each elapsed().
class Stopwatch {
 public:
  std::chrono::nanoseconds elapsed() const { return std::chrono::steady_clock::now() - start_; }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// How often something succeeded and failed, and how long each try took.
class Outcomes {
 public:
  explicit Outcomes(std::span<const double> bounds) : durations_(bounds) {}

  void record(bool succeeded, std::chrono::nanoseconds took) noexcept {
    (succeeded ? succeeded_ : failed_).add();
    durations_.observe(took);
  }
  std::uint64_t succeeded() const { return succeeded_.value(); }
  std::uint64_t failed() const { return failed_.value(); }
  const Histogram& durations() const { return durations_; }

 private:
  Counter succeeded_;
  Counter failed_;
  Histogram durations_;
};

// What the service counts where it happens.
struct ServiceMetrics {
  Outcomes syncs{kSyncBounds};     // each sync the engine ran (sync::Engine::syncNow)
  Outcomes hashRuns{kHashBounds};  // each placeholder hashed by Authelia's program
  Counter mailsSent;
  Counter mailsFailed;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The label of the answers no route gave: the router's own (redirects to
  // a clean path, 404, 405) and the server's (a malformed or oversized
  // request).
  static constexpr std::string_view kUnrouted = "none";

  // The entry of the route with this label (its pattern), made on first use;
  // it lives as long as the registry.
  RouteMetrics& route(std::string_view label);
  RouteMetrics& unrouted() { return route(kUnrouted); }
  // Every route's entry, by label.
  std::vector<const RouteMetrics*> routes();

  ServiceMetrics& service() { return service_; }

 private:
  platform::Mutex mutex_;
  std::map<std::string, std::unique_ptr<RouteMetrics>, std::less<>> routes_ GUARDED_BY(mutex_);
  ServiceMetrics service_;
};

}  // namespace quorvane::metrics
