#pragma once

#include <memory>

#include "http/message.hpp"
#include "http/router.hpp"
#include "provision/jobs.hpp"
#include "users/users_service.hpp"

namespace quorvane::api {

// The jobs routes: the state of a bulk creation started with
// "Prefer: respond-async", and forgetting it. A job is the business of the
// token that started it alone (Request::credential): to any other token,
// the bootstrap administrator's included, it does not exist.
class JobsHandler {
 public:
  // users: where the first read of a job's placeholder passwords is audited
  // (none: not recorded, for tests of the registry alone).
  explicit JobsHandler(std::shared_ptr<provision::JobRegistry> jobs,
                       std::shared_ptr<const users::UsersService> users = nullptr)
      : jobs_(std::move(jobs)), users_(std::move(users)) {}

  // Registers "GET /api/jobs/{id}" and "DELETE /api/jobs/{id}" on the (protected) router.
  void RegisterRoutes(http::Router& router) const;

  // 200 with the job's state, or 404 "Job not found". The first read of a
  // finished job's result is recorded in the audit trail as "job_read".
  void handleGet(http::Response& w, http::Request& r) const;
  // 204 without a body once forgotten, or 404 "Job not found".
  void handleDelete(http::Response& w, http::Request& r) const;

 private:
  std::shared_ptr<provision::JobRegistry> jobs_;
  std::shared_ptr<const users::UsersService> users_;
};

}  // namespace quorvane::api
