#pragma once

#include <memory>

#include "api/jobs.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace quorvane::api {

// The jobs routes: the state of a bulk creation started with
// "Prefer: respond-async", and forgetting it.
class JobsHandler {
 public:
  explicit JobsHandler(std::shared_ptr<JobRegistry> jobs) : jobs_(std::move(jobs)) {}

  // Registers "GET /api/jobs/{id}" and "DELETE /api/jobs/{id}" on the (protected) router.
  void RegisterRoutes(http::Router& router) const;

  // 200 with the job's state, or 404 "Job not found".
  void handleGet(http::Response& w, http::Request& r) const;
  // 204 without a body once forgotten, or 404 "Job not found".
  void handleDelete(http::Response& w, http::Request& r) const;

 private:
  std::shared_ptr<JobRegistry> jobs_;
};

}  // namespace quorvane::api
