#include "api/users_handler.hpp"

#include <vector>

#include "database/audit.hpp"
#include "database/group_list.hpp"
#include "http/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"

namespace quorvane::api {
namespace {

using platform::concat;

constexpr const char* kUserColumns =
    "SELECT username, displayname, email, groups, disabled, created_at, updated_at FROM users";

struct User {
  std::string Username;
  std::string DisplayName;
  std::string Email;
  std::vector<std::string> Groups;
  bool Disabled = false;
  std::string CreatedAt;
  std::string UpdatedAt;
};

platform::Result<User> scanUser(const database::Row& row) {
  auto disabled = row.boolean(4);
  if (!disabled) return disabled.error();
  return User{row.text(0),
              row.text(1),
              row.text(2),
              database::readGroupList(row.text(3)),
              *disabled,
              platform::sqliteTimeToRfc3339(row.text(5)),
              platform::sqliteTimeToRfc3339(row.text(6))};
}

void writeUser(http::JsonWriter& out, const User& user) {
  out.beginObject();
  out.key("username").string(user.Username);
  out.key("display_name").string(user.DisplayName);
  out.key("email").string(user.Email);
  out.key("groups");
  if (user.Groups.empty()) {
    out.null();
  } else {
    out.beginArray();
    for (const auto& group : user.Groups) out.string(group);
    out.endArray();
  }
  if (user.Disabled) out.key("disabled").boolean(true);
  if (!user.CreatedAt.empty()) out.key("created_at").string(user.CreatedAt);
  if (!user.UpdatedAt.empty()) out.key("updated_at").string(user.UpdatedAt);
  out.endObject();
}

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

}  // namespace

void writeError(http::Response& w, int statusCode, std::string_view message) {
  http::writeErrorEnvelope(w, statusCode, message);
}

std::shared_ptr<UsersHandler> NewUsersHandler(database::HandlePtr db, std::string autheliaPath,
                                              std::shared_ptr<sync::Engine> syncEngine,
                                              std::shared_ptr<const smtp::Client> smtpClient) {
  return std::make_shared<UsersHandler>(std::move(db), std::move(autheliaPath),
                                        std::move(syncEngine), std::move(smtpClient));
}

void UsersHandler::RegisterRoutes(http::Router& router) const {
  auto bind = [this](void (UsersHandler::*handler)(http::Response&, http::Request&) const) {
    return [this, handler](http::Response& w, http::Request& r) { (this->*handler)(w, r); };
  };
  router.handle("POST /api/users/bulk", bind(&UsersHandler::handleBulkCreate));
  router.handle("GET /api/users", bind(&UsersHandler::handleList));
  router.handle("GET /api/users/{username}", bind(&UsersHandler::handleGet));
  router.handle("DELETE /api/users/{username}", bind(&UsersHandler::handleDelete));
}

void UsersHandler::triggerSync() const {
  if (syncEngine_) syncEngine_->TriggerSync();
}

void UsersHandler::handleList(http::Response& w, http::Request& r) const {
  if (r.method != "GET") return writeError(w, 405, "Method not allowed");
  auto rows = db_->query(concat(kUserColumns, " ORDER BY username"));
  if (!rows) return writeError(w, 500, concat("Database error: ", rows.error().message()));
  http::JsonWriter out;
  out.beginArray();
  while (true) {
    auto more = rows->next();
    if (!more) return writeError(w, 500, concat("Database error: ", more.error().message()));
    if (!*more) break;
    auto user = scanUser(rows->row());
    if (!user) return writeError(w, 500, concat("Database scan error: ", user.error().message()));
    writeUser(out, *user);
  }
  out.endArray();
  http::writeJson(w, out.take());
}

void UsersHandler::handleGet(http::Response& w, http::Request& r) const {
  if (r.method != "GET") return writeError(w, 405, "Method not allowed");
  const std::string username = usernameOf(r);
  if (username.empty()) return writeError(w, 400, "Username is required");

  auto fail = [&](const platform::Error& error) {
    platform::log(concat("[ERROR] handleGet: database error for username='", username,
                         "': ", error.message()));
    writeError(w, 500, concat("Database error: ", error.message()));
  };
  auto rows = db_->query(concat(kUserColumns, " WHERE username = ?"), {username});
  if (!rows) return fail(rows.error());
  auto found = rows->next();
  if (!found) return fail(found.error());
  if (!*found) return writeError(w, 404, "User not found");
  auto user = scanUser(rows->row());
  if (!user) return fail(user.error());
  http::JsonWriter out;
  writeUser(out, *user);
  http::writeJson(w, out.take());
}

void UsersHandler::handleDelete(http::Response& w, http::Request& r) const {
  if (r.method != "DELETE") return writeError(w, 405, "Method not allowed");
  const std::string username = usernameOf(r);
  auto refuse = [&](int status, const std::string& message) {
    database::recordAudit(*db_, {r.actor, "delete", username, false, message});
    writeError(w, status, message);
  };
  if (username.empty()) return refuse(400, "Username is required");

  auto deleted = db_->exec("DELETE FROM users WHERE username = ?", {username});
  if (!deleted) return refuse(500, concat("Database error: ", deleted.error().message()));
  if (*deleted == 0) return refuse(404, "User not found");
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
