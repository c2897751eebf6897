/*
 * Tallies answers by status and duration, and keeps one entry per route label behind a mutex.
 */
#include "metrics/registry.hpp"

#include <algorithm>

namespace quorvane::metrics {

void RouteMetrics::record(int status, std::chrono::nanoseconds took) noexcept {
  // Status 404 lands at index 304; 700 is clamped to 599, index 499, so the index stays inside the
  // array.
  byStatus_[static_cast<std::size_t>(std::clamp(status, kFirstStatus, kLastStatus) - kFirstStatus)]
      .add();
  durations_.observe(took);
}

std::vector<std::pair<int, std::uint64_t>> RouteMetrics::answered() const {
  std::vector<std::pair<int, std::uint64_t>> answered;
  for (std::size_t i = 0; i < byStatus_.size(); ++i) {
    if (const auto count = byStatus_[i].value(); count > 0) {
      answered.emplace_back(kFirstStatus + static_cast<int>(i), count);
    }
  }
  return answered;
}

RouteMetrics& Registry::route(std::string_view label) {
  platform::MutexLock lock(mutex_);
  // Lookup and insertion share one lock, so two threads asking for the same new label get the same
  // entry.
  auto found = routes_.find(label);
  if (found == routes_.end()) {
    found = routes_.emplace(std::string(label), std::make_unique<RouteMetrics>(std::string(label)))
                .first;
  }
  return *found->second;
}

std::vector<const RouteMetrics*> Registry::routes() {
  platform::MutexLock lock(mutex_);
  std::vector<const RouteMetrics*> listed;
  listed.reserve(routes_.size());
  for (const auto& [label, route] : routes_) listed.push_back(route.get());
  return listed;
}

}  // namespace quorvane::metrics
