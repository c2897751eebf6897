#pragma once

#include <chrono>
#include <memory>

#include "config/config.hpp"
#include "database/handle.hpp"
#include "platform/result.hpp"

namespace quorvane::app {

using Deadline = std::chrono::steady_clock::time_point;

// The running service: configuration, the shared database handle, and the
// pieces that Start brings to life.
class Application {
 public:
  Application(config::Config cfg, database::HandlePtr db)
      : config_(std::move(cfg)), db_(std::move(db)) {}

  // Starts the background work and the HTTP serving task; returns at once.
  void Start();

  // Stops the background work and shuts the HTTP server down gracefully,
  // waiting for requests in progress until the deadline.
  platform::Status Shutdown(Deadline deadline);

 private:
  config::Config config_;
  database::HandlePtr db_;
};

platform::Result<std::unique_ptr<Application>> NewApplication(config::Config cfg,
                                                              database::HandlePtr db);

}  // namespace quorvane::app
