#pragma once

#include <string>
#include <string_view>

#include "database/handle.hpp"
#include "http/message.hpp"
#include "platform/result.hpp"

namespace quorvane::auth {

// Guards every protected route: a request passes only with
// "Authorization: Bearer <token>" whose token matches a bcrypt hash in
// api_admins. Nothing is cached: each request costs one query and up to one
// verification per stored hash.
class Middleware {
 public:
  explicit Middleware(database::HandlePtr db) : db_(std::move(db)) {}

  // The handler that authenticates each request and passes admitted ones to next.
  http::Handler RequireAuth(http::Handler next) const;

  platform::Result<bool> validateToken(std::string_view token) const;

 private:
  void authenticate(http::Response& response, http::Request& request,
                    const http::Handler& next) const;

  database::HandlePtr db_;
};

Middleware NewMiddleware(database::HandlePtr db);

// What an Authorization header says: the bearer token, or why it is refused.
struct BearerToken {
  std::string_view token;
  std::string_view refusal;  // empty when the token is usable
};
BearerToken parseAuthorization(std::string_view headerValue);

// The error envelope with the status and message.
void writeError(http::Response& response, int statusCode, std::string_view message);

// Stores the bcrypt hash of the session secret as "bootstrap_admin" when no
// administrator has a usable token yet, and prints how to use it.
platform::Status seedAdmin(database::Handle& db, const std::string& sessionSecret);

}  // namespace quorvane::auth
