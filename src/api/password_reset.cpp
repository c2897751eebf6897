/*
 * Has the users service replace a user's password, then answers with the placeholder in clear text
 * and the status the service reports. An error from the service is answered before any JSON is
 * begun.
 */
#include "api/users_handler.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"

namespace quorvane::api {

void UsersHandler::handlePasswordReset(http::Response& w, http::Request& r) const {
  const std::string username = usernameOf(r);
  auto reset = users_->resetPassword(username, r.actor);
  if (!reset) return http::writeError(w, reset.error());
  http::JsonWriter out;
  out.beginObject();
  out.key("username").string(username);
  out.key("placeholder_password").string(reset->placeholderPassword);
  out.key("status").string(reset->status);
  out.endObject();
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
