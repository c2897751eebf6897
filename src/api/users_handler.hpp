#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/router.hpp"
#include "platform/result.hpp"
#include "provision/bulk_creation.hpp"
#include "provision/user_actions.hpp"
#include "users/users_service.hpp"

namespace quorvane::api {

// The users and groups routes: each decodes its request, calls the users
// service (or the bulk creation over it) and writes the answer. Built once,
// then only read by any number of requests.
class UsersHandler {
 public:
  // bulk: how bulk creations run (as jobs when it has a registry and the
  // request asks for "Prefer: respond-async").
  // actions: how actions on many users run (as jobs as bulk creations do).
  UsersHandler(std::shared_ptr<const users::UsersService> users,
               std::shared_ptr<const provision::BulkCreation> bulk,
               std::shared_ptr<const provision::UserActions> actions)
      : users_(std::move(users)), bulk_(std::move(bulk)), actions_(std::move(actions)) {}

  // Registers the users and groups routes on the (protected) router, with
  // the body limits of the routes that take a body.
  void RegisterRoutes(http::Router& router) const;

  // POST /api/users/bulk; with ?dry_run=true the statuses a real run would
  // give, nothing stored, hashed, mailed or recorded (bulk_create.cpp).
  void handleBulkCreate(http::Response& w, http::Request& r) const;
  // POST /api/users/actions: one action on many users, each in a transaction
  // of its own; as a job with "Prefer: respond-async" (user_actions.cpp).
  void handleUserActions(http::Response& w, http::Request& r) const;
  // Without any of the query parameters q, group, disabled, dormant_days, limit and offset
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
  // GET /api/users as CSV (wantsCsv): every user the filter matches, limit
  // and offset aside, streamed from a file (users_csv.cpp).
  void handleUsersCsv(http::Response& w, http::Request& r) const;
  // PATCH /api/users/{username} (update_user.cpp).
  void handleUpdate(http::Response& w, http::Request& r) const;
  // POST /api/users/{username}/password-reset (password_reset.cpp).
  void handlePasswordReset(http::Response& w, http::Request& r) const;
  // GET /api/groups and GET /api/groups/{name} (groups.cpp); with q, limit
  // or offset, handleGroupSummaries answers.
  void handleListGroups(http::Response& w, http::Request& r) const;
  // GET /api/groups?q=&limit=&offset=: names and member counts, one page.
  void handleGroupSummaries(http::Response& w, http::Request& r) const;
  void handleGetGroup(http::Response& w, http::Request& r) const;
  // PATCH /api/groups/{name}, DELETE /api/groups/{name}, POST
  // /api/groups/{name}/members, DELETE /api/groups/{name}/members/{username}
  // (groups.cpp).
  void handleRenameGroup(http::Response& w, http::Request& r) const;
  void handleDeleteGroup(http::Response& w, http::Request& r) const;
  void handleAddGroupMembers(http::Response& w, http::Request& r) const;
  void handleRemoveGroupMember(http::Response& w, http::Request& r) const;

 private:
  // Answers 202 and runs the batch as a job of the request's token, its
  // users recorded under its actor; 503 with Retry-After when no job may start.
  void startBulkJob(http::Response& w, std::vector<users::UserCreate> batch,
                    const http::Request& r) const;
  // The answer of a lookup: the user, or its error as the base behaviour fixes it.
  static void writeFound(http::Response& w, const platform::Result<users::User>& found);

  std::shared_ptr<const users::UsersService> users_;
  std::shared_ptr<const provision::BulkCreation> bulk_;
  std::shared_ptr<const provision::UserActions> actions_;
};

std::shared_ptr<UsersHandler> NewUsersHandler(
    std::shared_ptr<const users::UsersService> users,
    std::shared_ptr<const provision::BulkCreation> bulk,
    std::shared_ptr<const provision::UserActions> actions);

// The value of the path segment {name}, decoded; a segment that is the
// literal name itself may be replaced by a non-empty query parameter of that
// name (a browser turns the segments "." and ".." into path steps, so a
// page sends those names as /api/groups/name?name=..).
std::string segmentOf(const http::Request& r, std::string_view name);

// The user a /api/users/{username} route is about: segmentOf "username".
std::string usernameOf(const http::Request& r);

// The group a /api/groups/{name} route is about: segmentOf "name".
std::string groupNameOf(const http::Request& r);

// Whether GET /api/users is asked for CSV: "?format=csv", or, without a
// format parameter, an Accept field that names text/csv.
bool wantsCsv(const http::Request& r);

}  // namespace quorvane::api
