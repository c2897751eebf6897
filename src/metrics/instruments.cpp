/*
 * Files each duration into one bucket by its bound in nanoseconds, and adds the buckets up into
 * running totals only when a snapshot is read.
 */
#include "metrics/instruments.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::metrics {

// Keeps a view of the bounds, not a copy, so the caller's array must outlive the histogram.
Histogram::Histogram(std::span<const double> boundsSeconds)
    : bounds_(boundsSeconds),
      buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(boundsSeconds.size() + 1)) {
  boundsNanos_.reserve(bounds_.size());
  for (const double bound : bounds_) {
    boundsNanos_.push_back(static_cast<std::int64_t>(std::llround(bound * 1e9)));
  }
}

void Histogram::observe(std::chrono::nanoseconds took) noexcept {
  // A negative duration counts as 0, which keeps it from wrapping the unsigned sum.
  const std::int64_t nanos = std::max<std::int64_t>(0, took.count());
  // Each bound is inclusive ("le"): the first bound not below the value.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(boundsNanos_.begin(), boundsNanos_.end(), nanos) - boundsNanos_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<std::uint64_t>(nanos), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snapshot;
  snapshot.cumulative.reserve(bounds_.size());
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Buckets of 2, 1 and 1 give cumulative 2 and 3, and a count of 4.
    snapshot.count += buckets_[i].load(std::memory_order_relaxed);
    if (i < bounds_.size()) snapshot.cumulative.push_back(snapshot.count);
  }
  snapshot.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return snapshot;
}

}  // namespace quorvane::metrics
