#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/bulk_batch.hpp"
#include "api/bulk_request.hpp"
#include "api/jobs.hpp"
#include "config/config.hpp"
#include "config/users_file_settings.hpp"
#include "database/handle.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "platform/result.hpp"
#include "smtp/client.hpp"
#include "sync/engine.hpp"

namespace quorvane::api {

// The users REST API. Built once, then only read by any number of requests
// and bulk jobs (a job holds the handler until it ends).
class UsersHandler : public std::enable_shared_from_this<UsersHandler> {
 public:
  // jobs: where bulk creations asked for with "Prefer: respond-async" run;
  // without it every bulk creation answers synchronously. usersFileSettings:
  // Authelia's search settings and the extra attributes it declares, the
  // only ones a request may set, as its configuration has them now (none:
  // neither search setting, no extra attribute).
  UsersHandler(database::HandlePtr db, std::string autheliaPath,
               std::shared_ptr<sync::Engine> syncEngine,
               std::shared_ptr<const smtp::Client> smtpClient,
               std::shared_ptr<JobRegistry> jobs = nullptr,
               std::shared_ptr<config::UsersFileSettingsSource> usersFileSettings = nullptr)
      : db_(std::move(db)),
        autheliaPath_(std::move(autheliaPath)),
        syncEngine_(std::move(syncEngine)),
        smtpClient_(std::move(smtpClient)),
        jobs_(std::move(jobs)),
        usersFileSettings_(
            usersFileSettings != nullptr
                ? std::move(usersFileSettings)
                : std::make_shared<config::UsersFileSettingsSource>(config::UsersFileSettings{})) {}

  // Registers the users and groups routes on the (protected) router.
  void RegisterRoutes(http::Router& router) const;

  // POST /api/users/bulk; with ?dry_run=true the statuses a real run would
  // give, nothing stored, hashed, mailed or recorded.
  void handleBulkCreate(http::Response& w, http::Request& r) const;
  // Without any of the query parameters q, group, disabled, limit and offset
  // every user; with them handleFilteredList answers.
  void handleList(http::Response& w, http::Request& r) const;
  void handleGet(http::Response& w, http::Request& r) const;
  // handleGet without waiting for the database (http::QuickHandler): false,
  // with nothing written, where handleGet would report a database error.
  bool answerGetQuickly(http::Response& w, http::Request& r) const;
  void handleDelete(http::Response& w, http::Request& r) const;

  // GET /api/users with query parameters: the matching users, a page of them
  // with limit and offset (list_filtered.cpp).
  void handleFilteredList(http::Response& w, http::Request& r) const;
  // PATCH /api/users/{username} (update_user.cpp).
  void handleUpdate(http::Response& w, http::Request& r) const;
  // POST /api/users/{username}/password-reset (password_reset.cpp).
  void handlePasswordReset(http::Response& w, http::Request& r) const;
  // GET /api/groups and GET /api/groups/{name} (groups.cpp).
  void handleListGroups(http::Response& w, http::Request& r) const;
  void handleGetGroup(http::Response& w, http::Request& r) const;

 private:
  // Runs one requested user through the checks, digest, insert, mail and sync
  // request; returns its status and, when created, its placeholder password.
  std::string createUser(const UserCreate& user, const config::UsersFileSettings& settings,
                         std::string& placeholderPassword) const;
  // The status each user of a batch would get, in list order, "would be
  // created" for those a real run would create.
  std::vector<std::optional<UserOutcome>> dryRun(const std::vector<UserCreate>& users) const;
  // Creates the users of a batch, each recorded in the audit trail under the
  // actor: runBatch over the hash workers, onDone and stopRequested as it takes them.
  std::vector<std::optional<UserOutcome>> createUsers(
      const std::vector<UserCreate>& users, std::string_view actor,
      std::function<void(const UserOutcome&)> onDone, std::function<bool()> stopRequested) const;
  // Answers 202 and runs the batch as a job of the request's token, its
  // users recorded under its actor; 503 with Retry-After when no job may start.
  void startBulkJob(http::Response& w, std::vector<UserCreate> users, const http::Request& r) const;
  void triggerSync() const;
  // handleGet, or its quick form: false when quickly and the lookup failed.
  bool answerGet(http::Response& w, http::Request& r, bool quickly) const;

  database::HandlePtr db_;
  std::string autheliaPath_;
  std::shared_ptr<sync::Engine> syncEngine_;
  std::shared_ptr<const smtp::Client> smtpClient_;
  std::shared_ptr<JobRegistry> jobs_;
  std::shared_ptr<config::UsersFileSettingsSource> usersFileSettings_;
};

std::shared_ptr<UsersHandler> NewUsersHandler(
    database::HandlePtr db, std::string autheliaPath, std::shared_ptr<sync::Engine> syncEngine,
    std::shared_ptr<const smtp::Client> smtpClient, std::shared_ptr<JobRegistry> jobs = nullptr,
    std::shared_ptr<config::UsersFileSettingsSource> usersFileSettings = nullptr);

// The user a /api/users/{username} route is about: the decoded segment; the
// literal name "username" may be replaced by a non-empty "username" query
// parameter.
std::string usernameOf(const http::Request& r);

// The refusals of a route about one user: 404 "User not found" and 400
// "Username is required" (http::writeError takes the status from the kind).
platform::Error userNotFound();
platform::Error usernameRequired();

}  // namespace quorvane::api
