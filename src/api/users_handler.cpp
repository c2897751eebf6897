#include "api/users_handler.hpp"

#include "api/actions_request.hpp"
#include "api/bulk_request.hpp"
#include "api/group_request.hpp"
#include "api/user_json.hpp"
#include "api/user_list_query.hpp"
#include "api/user_update_request.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/text.hpp"

namespace quorvane::api {

using platform::concat;

std::string segmentOf(const http::Request& r, std::string_view name) {
  std::string value(r.pathValue(name));
  if (value == name) {
    if (auto fromQuery = r.queryValue(name); fromQuery && !fromQuery->empty()) {
      value = std::move(*fromQuery);
    }
  }
  return value;
}

std::string usernameOf(const http::Request& r) { return segmentOf(r, "username"); }

std::string groupNameOf(const http::Request& r) { return segmentOf(r, "name"); }

std::shared_ptr<UsersHandler> NewUsersHandler(
    std::shared_ptr<const users::UsersService> users,
    std::shared_ptr<const provision::BulkCreation> bulk,
    std::shared_ptr<const provision::UserActions> actions) {
  return std::make_shared<UsersHandler>(std::move(users), std::move(bulk), std::move(actions));
}

// The callbacks hold a bare pointer to this object, not a share in it, so the handler must live as
// long as the router can still call them.
void UsersHandler::RegisterRoutes(http::Router& router) const {
  auto bind = [this](void (UsersHandler::*handler)(http::Response&, http::Request&) const) {
    return [this, handler](http::Response& w, http::Request& r) { (this->*handler)(w, r); };
  };
  router.handle("POST /api/users/bulk", bind(&UsersHandler::handleBulkCreate), {},
                http::maxBody(kMaxBulkBodyBytes));
  router.handle("POST /api/users/actions", bind(&UsersHandler::handleUserActions), {},
                http::maxBody(kMaxActionsBodyBytes));
  router.handle("GET /api/users", bind(&UsersHandler::handleList));
  // The last argument is the quick attempt at the same lookup. It returns false when it has
  // written nothing, which leaves the request to handleGet.
  router.handle("GET /api/users/{username}", bind(&UsersHandler::handleGet), {}, {},
                [this](http::Response& w, http::Request& r) { return answerGetQuickly(w, r); });
  router.handle("DELETE /api/users/{username}", bind(&UsersHandler::handleDelete));
  router.handle("PATCH /api/users/{username}", bind(&UsersHandler::handleUpdate), {},
                http::maxBody(kMaxUpdateBodyBytes));
  router.handle("POST /api/users/{username}/password-reset",
                bind(&UsersHandler::handlePasswordReset));
  router.handle("GET /api/groups", bind(&UsersHandler::handleListGroups));
  router.handle("GET /api/groups/{name}", bind(&UsersHandler::handleGetGroup));
  router.handle("PATCH /api/groups/{name}", bind(&UsersHandler::handleRenameGroup), {},
                http::maxBody(kMaxGroupBodyBytes));
  router.handle("DELETE /api/groups/{name}", bind(&UsersHandler::handleDeleteGroup));
  router.handle("POST /api/groups/{name}/members", bind(&UsersHandler::handleAddGroupMembers), {},
                http::maxBody(kMaxGroupBodyBytes));
  router.handle("DELETE /api/groups/{name}/members/{username}",
                bind(&UsersHandler::handleRemoveGroupMember));
}

void UsersHandler::handleList(http::Response& w, http::Request& r) const {
  if (r.method != "GET") return http::writeError(w, 405, "Method not allowed");
  // An unknown format is refused before wantsCsv is asked, since wantsCsv treats any value other
  // than "csv" as no wish for CSV and "xml" would otherwise get JSON.
  if (auto format = r.queryValue("format"); format && *format != "csv" && *format != "json") {
    return http::writeError(w, 400, "Invalid query parameter \"format\": must be csv or json");
  }
  // CSV is decided before the query parameters are looked at because handleUsersCsv reads the
  // filter itself; the other order would answer a filtered CSV request through handleFilteredList.
  if (wantsCsv(r)) return handleUsersCsv(w, r);
  if (hasListQuery(r)) return handleFilteredList(w, r);
  auto rows = users_->list();
  if (!rows) return http::writeError(w, rows.error(), http::Answers::base);
  http::JsonWriter out;
  // The whole array is built in memory before anything goes into the response, so a row that fails
  // halfway still gives a clean 500 and not a truncated list.
  if (auto written = writeUserArray(out, *rows); !written) {
    return http::writeError(w, 500, written.error().message());
  }
  http::writeJson(w, out.take());
}

void UsersHandler::handleGet(http::Response& w, http::Request& r) const {
  if (r.method != "GET") return http::writeError(w, 405, "Method not allowed");
  writeFound(w, users_->get(usernameOf(r)));
}

bool UsersHandler::answerGetQuickly(http::Response& w, http::Request& r) const {
  if (r.method != "GET") {
    http::writeError(w, 405, "Method not allowed");
    // True means the request has been answered, errors included, so the refusal of a method counts
    // as done.
    return true;
  }
  auto found = users_->getWithoutWaiting(usernameOf(r));
  // Two layers are tested apart: an empty found means there is no quick answer, while a found that
  // holds an error, as for a failed lookup, is an answer and goes to writeFound.
  if (!found) return false;
  writeFound(w, *found);
  return true;
}

void UsersHandler::writeFound(http::Response& w, const platform::Result<users::User>& found) {
  if (!found) return http::writeError(w, found.error(), http::Answers::base);
  http::JsonWriter out;
  writeUser(out, *found);
  http::writeJson(w, out.take());
}

void UsersHandler::handleDelete(http::Response& w, http::Request& r) const {
  if (r.method != "DELETE") return http::writeError(w, 405, "Method not allowed");
  // The name is resolved once and kept, so the message names exactly the user that was passed to
  // remove.
  const std::string username = usernameOf(r);
  // The actor of the request goes along with the name, so the service knows on whose behalf the
  // user is removed.
  if (auto removed = users_->remove(username, r.actor); !removed) {
    return http::writeError(w, removed.error(), http::Answers::base);
  }
  http::JsonWriter out;
  out.beginObject();
  out.key("message").string(concat("User ", username, " deleted"));
  out.key("success").boolean(true);
  out.endObject();
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
