#include "api/users_handler.hpp"

#include <vector>

#include "api/user_json.hpp"
#include "api/user_list_query.hpp"
#include "database/audit.hpp"
#include "database/users.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::api {

using platform::concat;

// The {username} segment; the literal name "username" may be replaced by a
// non-empty "username" query parameter.
std::string usernameOf(const http::Request& r) {
  std::string username(r.pathValue("username"));
  if (username == "username") {
    if (auto fromQuery = r.queryValue("username"); fromQuery && !fromQuery->empty()) {
      username = std::move(*fromQuery);
    }
  }
  return username;
}

platform::Error userNotFound() {
  return platform::Error("User not found", platform::ErrorKind::notFound);
}

platform::Error usernameRequired() {
  return platform::Error("Username is required", platform::ErrorKind::invalid);
}

std::shared_ptr<UsersHandler> NewUsersHandler(
    database::HandlePtr db, std::string autheliaPath, std::shared_ptr<sync::Engine> syncEngine,
    std::shared_ptr<const smtp::Client> smtpClient, std::shared_ptr<JobRegistry> jobs,
    std::shared_ptr<config::UsersFileSettingsSource> usersFileSettings) {
  return std::make_shared<UsersHandler>(std::move(db), std::move(autheliaPath),
                                        std::move(syncEngine), std::move(smtpClient),
                                        std::move(jobs), std::move(usersFileSettings));
}

void UsersHandler::RegisterRoutes(http::Router& router) const {
  auto bind = [this](void (UsersHandler::*handler)(http::Response&, http::Request&) const) {
    return [this, handler](http::Response& w, http::Request& r) { (this->*handler)(w, r); };
  };
  router.handle("POST /api/users/bulk", bind(&UsersHandler::handleBulkCreate));
  router.handle("GET /api/users", bind(&UsersHandler::handleList));
  router.handle("GET /api/users/{username}", bind(&UsersHandler::handleGet), {},
                [this](http::Response& w, http::Request& r) { return answerGetQuickly(w, r); });
  router.handle("DELETE /api/users/{username}", bind(&UsersHandler::handleDelete));
  router.handle("PATCH /api/users/{username}", bind(&UsersHandler::handleUpdate));
  router.handle("POST /api/users/{username}/password-reset",
                bind(&UsersHandler::handlePasswordReset));
  router.handle("GET /api/groups", bind(&UsersHandler::handleListGroups));
  router.handle("GET /api/groups/{name}", bind(&UsersHandler::handleGetGroup));
}

void UsersHandler::triggerSync() const {
  if (syncEngine_) syncEngine_->TriggerSync();
}

void UsersHandler::handleList(http::Response& w, http::Request& r) const {
  if (r.method != "GET") return http::writeError(w, 405, "Method not allowed");
  if (hasListQuery(r)) return handleFilteredList(w, r);
  auto rows = database::listUsers(*db_);
  if (!rows) return http::writeError(w, 500, concat("Database error: ", rows.error().message()));
  http::JsonWriter out;
  if (auto written = writeUserArray(out, *rows); !written) {
    return http::writeError(w, 500, written.error().message());
  }
  http::writeJson(w, out.take());
}

void UsersHandler::handleGet(http::Response& w, http::Request& r) const {
  (void)answerGet(w, r, false);
}

bool UsersHandler::answerGetQuickly(http::Response& w, http::Request& r) const {
  return answerGet(w, r, true);
}

bool UsersHandler::answerGet(http::Response& w, http::Request& r, bool quickly) const {
  if (r.method != "GET") {
    http::writeError(w, 405, "Method not allowed");
    return true;
  }
  const std::string username = usernameOf(r);
  if (username.empty()) {
    http::writeError(w, usernameRequired());
    return true;
  }

  std::optional<database::NeverWait> neverWait;
  if (quickly) neverWait.emplace();
  auto found = database::findUser(*db_, username);
  neverWait.reset();
  if (!found) {
    if (quickly) return false;
    platform::log(concat("[ERROR] handleGet: database error for username='", username,
                         "': ", found.error().message()));
    http::writeError(w, 500, concat("Database error: ", found.error().message()));
    return true;
  }
  if (!*found) {
    http::writeError(w, userNotFound());
    return true;
  }
  http::JsonWriter out;
  writeUser(out, **found);
  http::writeJson(w, out.take());
  return true;
}

// An empty users file stops Authelia (it refuses "users: {}"), so the last
// user stays.
constexpr std::string_view kLastUserMessage =
    "Cannot delete the last user: Authelia does not start with an empty users file";

void UsersHandler::handleDelete(http::Response& w, http::Request& r) const {
  if (r.method != "DELETE") return http::writeError(w, 405, "Method not allowed");
  const std::string username = usernameOf(r);
  auto refuse = [&](const platform::Error& refusal) {
    database::recordAudit(*db_, {r.actor, "delete", username, false, refusal.message()});
    http::writeError(w, refusal);
  };
  if (username.empty()) return refuse(usernameRequired());

  auto deleted = database::deleteUnlessLast(*db_, username);
  if (!deleted)
    return refuse(platform::Error(concat("Database error: ", deleted.error().message())));
  if (*deleted == database::Deletion::notFound) return refuse(userNotFound());
  if (*deleted == database::Deletion::lastUser) {
    return refuse(platform::Error(std::string(kLastUserMessage), platform::ErrorKind::conflict));
  }
  database::recordAudit(*db_, {r.actor, "delete", username, true, ""});
  triggerSync();

  http::JsonWriter out;
  out.beginObject();
  out.key("message").string(concat("User ", username, " deleted"));
  out.key("success").boolean(true);
  out.endObject();
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
