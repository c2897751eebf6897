#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/bulk_request.hpp"
#include "database/handle.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "smtp/client.hpp"
#include "sync/engine.hpp"

namespace quorvane::api {

// The users REST API. Built once, then only read by any number of requests.
class UsersHandler {
 public:
  UsersHandler(database::HandlePtr db, std::string autheliaPath,
               std::shared_ptr<sync::Engine> syncEngine,
               std::shared_ptr<const smtp::Client> smtpClient)
      : db_(std::move(db)),
        autheliaPath_(std::move(autheliaPath)),
        syncEngine_(std::move(syncEngine)),
        smtpClient_(std::move(smtpClient)) {}

  // Registers the four routes on the (protected) router.
  void RegisterRoutes(http::Router& router) const;

  void handleBulkCreate(http::Response& w, http::Request& r) const;
  void handleList(http::Response& w, http::Request& r) const;
  void handleGet(http::Response& w, http::Request& r) const;
  void handleDelete(http::Response& w, http::Request& r) const;

 private:
  // Runs one requested user through the checks, digest, insert, mail and sync
  // request; returns its status and, when created, its placeholder password.
  std::string createUser(const UserCreate& user, std::string& placeholderPassword) const;
  void triggerSync() const;

  database::HandlePtr db_;
  std::string autheliaPath_;
  std::shared_ptr<sync::Engine> syncEngine_;
  std::shared_ptr<const smtp::Client> smtpClient_;
};

std::shared_ptr<UsersHandler> NewUsersHandler(database::HandlePtr db, std::string autheliaPath,
                                              std::shared_ptr<sync::Engine> syncEngine,
                                              std::shared_ptr<const smtp::Client> smtpClient);

// The error envelope with the status and message.
void writeError(http::Response& w, int statusCode, std::string_view message);

}  // namespace quorvane::api
