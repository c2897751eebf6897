#pragma once

#include <memory>

#include "api/jobs.hpp"
#include "database/handle.hpp"
#include "http/message.hpp"
#include "metrics/exposition.hpp"
#include "platform/result.hpp"
#include "sync/engine.hpp"

namespace quorvane::api {

// GET /metrics: the service's measurements (metrics::registry()) and what a
// scrape reads from the database and the jobs, in Prometheus' text format.
// Behind the same bearer tokens as the API. Built once, then only read.
class MetricsHandler {
 public:
  MetricsHandler(database::HandlePtr db, std::shared_ptr<sync::Engine> syncEngine,
                 std::shared_ptr<JobRegistry> jobs)
      : db_(std::move(db)), syncEngine_(std::move(syncEngine)), jobs_(std::move(jobs)) {}

  // 500 with "Database error: ..." when the database cannot be read.
  void handleMetrics(http::Response& w, http::Request& r) const;

 private:
  // What a scrape reads from the database and the jobs.
  platform::Result<metrics::Readings> read() const;

  database::HandlePtr db_;
  std::shared_ptr<sync::Engine> syncEngine_;
  std::shared_ptr<JobRegistry> jobs_;
};

}  // namespace quorvane::api
