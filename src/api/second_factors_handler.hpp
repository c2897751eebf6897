#pragma once

#include <memory>

#include "http/message.hpp"
#include "http/router.hpp"
#include "users/second_factors.hpp"

namespace quorvane::api {

// The routes of what Authelia keeps about a user outside the users file:
// GET /api/users/{username}/second-factors, POST .../second-factors/reset
// and POST /api/users/{username}/unlock. Built once, then only read.
class SecondFactorsHandler {
 public:
  explicit SecondFactorsHandler(std::shared_ptr<const users::SecondFactors> factors)
      : factors_(std::move(factors)) {}

  void RegisterRoutes(http::Router& router) const;

  void handleState(http::Response& w, http::Request& r) const;
  void handleReset(http::Response& w, http::Request& r) const;
  void handleUnlock(http::Response& w, http::Request& r) const;

 private:
  std::shared_ptr<const users::SecondFactors> factors_;
};

}  // namespace quorvane::api
