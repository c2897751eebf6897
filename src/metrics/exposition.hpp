#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/registry.hpp"

namespace quorvane::metrics {

// The Content-Type of Prometheus' text format.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// What only a scrape reads, from the database and the jobs: the caller
// gathers it.
struct Readings {
  std::int64_t usersEnabled = 0;
  std::int64_t usersDisabled = 0;
  // Changes of the users table the users file does not hold yet.
  std::int64_t changesWaiting = 0;
  // When the users file was last written successfully (Unix time); none
  // when the database remembers no such sync.
  std::optional<std::int64_t> lastSuccessfulSync;
  // Every job state and how many known jobs are in it.
  std::vector<std::pair<std::string, std::int64_t>> jobsByState;
};

// The answer to a scrape: every measurement of the registry and the readings,
// in Prometheus' text format (0.0.4), names prefixed "quorvane_".
std::string exposition(Registry& registry, const Readings& readings);

}  // namespace quorvane::metrics
