#pragma once

#include <memory>

#include "database/handle.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace quorvane::api {

// GET /api/audit?limit=&offset=&user=: the audit trail, newest first, as a
// JSON array of {"id", "time", "actor", "action", "username", "success",
// "detail"}. limit: 1 to 1000, default 100; offset: from 0, default 0; user:
// only that user's rows. A bad limit or offset is 400.
class AuditHandler {
 public:
  explicit AuditHandler(database::HandlePtr db) : db_(std::move(db)) {}

  void RegisterRoutes(http::Router& router) const;

  void handleList(http::Response& w, http::Request& r) const;

 private:
  database::HandlePtr db_;
};

std::shared_ptr<AuditHandler> NewAuditHandler(database::HandlePtr db);

}  // namespace quorvane::api
