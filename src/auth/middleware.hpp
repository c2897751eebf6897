#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token_verifier.hpp"
#include "database/handle.hpp"
#include "http/message.hpp"
#include "platform/result.hpp"

namespace quorvane::auth {

// Guards every protected route: a request passes only with
// "Authorization: Bearer <token>" whose token belongs to a usable
// administrator of api_admins (see TokenVerifier: one query and at most one
// bcrypt run per request). Copies share one verifier, with its remembered
// tokens and its count of failures per client address.
class Middleware {
 public:
  explicit Middleware(database::HandlePtr db);

  // The handler that authenticates each request and passes admitted ones to
  // next, with request.actor set. A request already admitted when its headers
  // came in (request.actor set) is passed on at once.
  http::Handler RequireAuth(http::Handler next) const;

  // RequireAuth's quick form (see http::QuickHandler): answers the refusals
  // the Authorization header alone decides (401 without it, malformed or
  // empty), and passes the request to next when its token is admitted
  // without waiting (TokenVerifier::admitRemembered), with request.actor and
  // request.credential set. Declines everything else, which RequireAuth's
  // handler then decides.
  http::QuickHandler requireAuthQuickly(http::QuickHandler next) const;

  // The decision on the request's headers alone: nothing when admitted
  // (request.actor is then set), otherwise the answer to send: 401 with one
  // of the four messages, 429 with Retry-After after too many failures from
  // the client's address, or 500 "Internal server error" with the line
  // "Token validation error: <cause>" on standard output. Blocks (a query,
  // a bcrypt run): never call it on an I/O thread.
  std::optional<http::Response> authenticate(http::Request& request) const;

  // True when the token belongs to a usable administrator.
  platform::Result<bool> validateToken(std::string_view token) const;

 private:
  database::HandlePtr db_;
  std::shared_ptr<TokenVerifier> verifier_;
};

Middleware NewMiddleware(database::HandlePtr db);

// What an Authorization header says: the bearer token, or why it is refused.
struct BearerToken {
  std::string_view token;
  std::string_view refusal;  // empty when the token is usable
};
BearerToken parseAuthorization(std::string_view headerValue);

// Authelia's session secret as the configuration gave it.
struct SessionSecret {
  std::string value;  // empty: none was found
  // Where it came from, as the start-up message names it.
  std::string origin = "session.secret from Authelia config";
  // Why none was found although a source names one; empty otherwise.
  std::string problem = {};
};

// Stores the bcrypt hash of the session secret as "bootstrap_admin" when no
// administrator has a usable token yet, and prints how to use it. Without a
// secret nothing is stored: it prints that none was found and how to make a
// token instead. A bootstrap_admin whose hash is that of the empty text (an
// older start seeded it from a missing secret) is no usable token: no bearer
// can present it.
platform::Status seedAdmin(database::Handle& db, const SessionSecret& secret);
platform::Status seedAdmin(database::Handle& db, const std::string& sessionSecret);

}  // namespace quorvane::auth
