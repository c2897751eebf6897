/*
 * Applies a change to one user and answers with the user that the service returns. A missing
 * username or an unreadable body is turned down before the service's update is called, and
 * recorded as a refusal; an error from update itself is only answered here.
 */
#include "api/user_json.hpp"
#include "api/user_update_request.hpp"
#include "api/users_handler.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"

namespace quorvane::api {

void UsersHandler::handleUpdate(http::Response& w, http::Request& r) const {
  const std::string username = usernameOf(r);
  auto refuse = [&](const platform::Error& refusal) {
    users_->recordRefusal(r.actor, "update", username, refusal);
    http::writeError(w, refusal);
  };
  if (username.empty()) return refuse(users::usernameRequired());
  auto update = decodeUserUpdate(r.body, users_->settings()->ExtraAttributes);
  // The decoding error is rebuilt with the kind invalid and the same text, because the kind
  // decides the status of the answer.
  if (!update)
    return refuse(platform::Error(update.error().message(), platform::ErrorKind::invalid));
  auto updated = users_->update(username, *update, r.actor);
  if (!updated) return http::writeError(w, updated.error());
  http::JsonWriter out;
  writeUser(out, *updated);
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
