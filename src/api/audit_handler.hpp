#pragma once

#include <memory>

#include "http/message.hpp"
#include "http/router.hpp"
#include "users/users_service.hpp"

namespace quorvane::api {

// GET /api/audit?limit=&offset=&user=: the audit trail, newest first, as a
// JSON array of {"id", "time", "actor", "action", "username", "success",
// "detail"}. limit: 1 to 1000, default 100; offset: from 0, default 0; user:
// only that user's rows. A bad limit or offset is 400.
class AuditHandler {
 public:
  explicit AuditHandler(std::shared_ptr<const users::UsersService> users)
      : users_(std::move(users)) {}

  void RegisterRoutes(http::Router& router) const;

  void handleList(http::Response& w, http::Request& r) const;

 private:
  std::shared_ptr<const users::UsersService> users_;
};

std::shared_ptr<AuditHandler> NewAuditHandler(std::shared_ptr<const users::UsersService> users);

}  // namespace quorvane::api
