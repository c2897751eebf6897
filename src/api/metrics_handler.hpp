#pragma once

#include <memory>

#include "http/message.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "platform/result.hpp"
#include "provision/jobs.hpp"
#include "users/users_service.hpp"

namespace quorvane::api {

// GET /metrics: the service's measurements (the application's registry) and
// what a scrape reads through the users service and the jobs, in
// Prometheus' text format. Behind the same bearer tokens as the API. Built
// once, then only read.
class MetricsHandler {
 public:
  MetricsHandler(std::shared_ptr<metrics::Registry> registry,
                 std::shared_ptr<const users::UsersService> users,
                 std::shared_ptr<provision::JobRegistry> jobs)
      : registry_(std::move(registry)), users_(std::move(users)), jobs_(std::move(jobs)) {}

  // "Database error: ..." when the database cannot be read, with the status
  // of the error's kind (503 while it is busy).
  void handleMetrics(http::Response& w, http::Request& r) const;

 private:
  // What a scrape reads from the database and the jobs.
  platform::Result<metrics::Readings> read() const;

  std::shared_ptr<metrics::Registry> registry_;
  std::shared_ptr<const users::UsersService> users_;
  std::shared_ptr<provision::JobRegistry> jobs_;
};

}  // namespace quorvane::api
