#pragma once

#include <memory>

#include "http/message.hpp"
#include "http/router.hpp"
#include "users/users_service.hpp"

namespace quorvane::api {

// GET /api/sync: what the last sync of the users file did, and how many
// changes still wait for the next. Built once, then only read.
class SyncHandler {
 public:
  explicit SyncHandler(std::shared_ptr<const users::UsersService> users)
      : users_(std::move(users)) {}

  void RegisterRoutes(http::Router& router) const;

  // {"last_attempt":{"time":...,"success":...,"error":...} or null,
  //  "changes_waiting":N, "next_retry":... (only while failed syncs are retried)}
  void handleSyncStatus(http::Response& w, http::Request& r) const;

 private:
  std::shared_ptr<const users::UsersService> users_;
};

}  // namespace quorvane::api
