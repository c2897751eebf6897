#pragma once

// The two kinds of measurement the service keeps: counters and histograms of
// durations. Both are lock-free: an increment is one relaxed atomic addition,
// so the request path never waits on another thread to count.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quorvane::metrics {

class Counter {
 public:
  void add(std::uint64_t amount = 1) noexcept {
    value_.fetch_add(amount, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Durations counted in buckets whose upper bounds (in seconds, ascending)
// are fixed when it is made.
class Histogram {
 public:
  explicit Histogram(std::span<const double> boundsSeconds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(std::chrono::nanoseconds took) noexcept;

  // What the text format shows: the cumulative count at each bound, then the
  // total (the "+Inf" bucket and the count, equal by construction), and the
  // sum in seconds. Observations made while it is read may show in some
  // buckets and not yet in others.
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  const std::span<const double> bounds_;
  std::vector<std::int64_t> boundsNanos_;
  // One per bound and one above the last; each counts only its own range.
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<std::uint64_t> sumNanos_{0};
};

// Bucket bounds, in seconds, for what the service measures.
// An HTTP request: a health check takes well under a millisecond, a bulk
// creation at Authelia's hashing cost minutes.
inline constexpr double kRequestBounds[] = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300};
// A sync: writing the users file and reloading Authelia.
inline constexpr double kSyncBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                         0.5,   1,    2.5,   5,    10,  30};
// One run of Authelia's hash command: argon2id at its default cost takes
// about a second of a core.
inline constexpr double kHashBounds[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30};

}  // namespace quorvane::metrics
