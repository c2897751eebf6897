/*
 * Turns the Authorization header into an admitted request or a refusal, and seeds the first
 * administrator's token. Both wrappers rely on parseAuthorization: the quick one asks the verifier
 * just for a remembered token and declines when there is no answer, while RequireAuth goes through
 * authenticate, which may query and hash. An actor set on the request marks it as admitted, so
 * neither wrapper checks it again. seedAdmin stands apart from requests and works on the database
 * handle directly.
 */
#include "auth/middleware.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "auth/token.hpp"
#include "auth/token_verifier.hpp"
#include "database/admin_tokens.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::auth {
namespace {

// Compares the scheme without regard to case, so "BEARER" passes. The cast matters because tolower
// is undefined for negative char values.
bool isBearer(std::string_view scheme) {
  constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != kBearer[i]) return false;
  }
  return true;
}

}  // namespace

// db_ is declared before verifier_, so the handle is copied into it before db is moved from.
// Swapping the two members would make db_ copy a moved-from handle.
Middleware::Middleware(database::HandlePtr db)
    : db_(db), verifier_(std::make_shared<TokenVerifier>(std::move(db))) {}

Middleware NewMiddleware(database::HandlePtr db) { return Middleware(std::move(db)); }

http::Handler Middleware::RequireAuth(http::Handler next) const {
  // The handler keeps its own copy of the Middleware, so it may outlive this object while still
  // sharing the remembered tokens and failure counts.
  return [self = *this, next = std::move(next)](http::Response& response, http::Request& request) {
    if (request.actor.empty()) {
      if (auto refusal = self.authenticate(request)) {
        response = std::move(*refusal);
        return;
      }
    }
    next(response, request);
  };
}

http::QuickHandler Middleware::requireAuthQuickly(http::QuickHandler next) const {
  return [verifier = verifier_, next = std::move(next)](http::Response& response,
                                                        http::Request& request) {
    // The result of next is passed on, so next can still decline a request that was admitted
    // earlier.
    if (!request.actor.empty()) return next(response, request);
    const BearerToken bearer =
        parseAuthorization(request.headers.get("Authorization").value_or(""));
    if (!bearer.refusal.empty()) {
      http::writeError(response, 401, bearer.refusal);
      return true;
    }
    auto verdict = verifier->admitRemembered(bearer.token);
    // Returning false declines: response is still untouched, and RequireAuth's handler decides the
    // request from the start.
    if (!verdict) return false;
    request.actor = std::move(verdict->actor);
    request.credential = std::move(verdict->credential);
    return next(response, request);
  };
}

BearerToken parseAuthorization(std::string_view headerValue) {
  const std::string_view value = http::trimOptionalWhitespace(headerValue);
  if (value.empty()) return {{}, "Authorization header required"};
  const auto parts = platform::splitText(value, ' ');
  if (parts.size() != 2 || !isBearer(parts[0])) {
    return {{}, "Invalid Authorization header format. Expected: Bearer <token>"};
  }
  if (parts[1].empty()) return {{}, "Bearer token is empty"};
  return {parts[1], {}};
}

std::optional<http::Response> Middleware::authenticate(http::Request& request) const {
  http::Response answer;
  const BearerToken bearer = parseAuthorization(request.headers.get("Authorization").value_or(""));
  if (!bearer.refusal.empty()) {
    http::writeError(answer, 401, bearer.refusal);
    return answer;
  }
  const auto verdict = verifier_->verify(bearer.token, request.remoteAddress);
  // An error means no decision on the token was reached, so the client gets 500 rather than 401
  // and the cause goes to the printed line alone.
  if (!verdict) {
    http::writeError(answer, 500, "Internal server error");
    platform::printLine(platform::concat("Token validation error: ", verdict.error().message()));
    return answer;
  }
  switch (verdict->outcome) {
    case Verdict::Outcome::admitted:
      request.actor = verdict->actor;
      request.credential = verdict->credential;
      return std::nullopt;
    case Verdict::Outcome::tooManyFailures:
      http::writeError(answer, 429, "Too many failed authentication attempts");
      answer.headers.set("Retry-After", std::to_string(verdict->retryAfter.count()));
      return answer;
    case Verdict::Outcome::refused:
      break;
  }
  http::writeError(answer, 401, "Invalid or expired token");
  return answer;
}

platform::Result<bool> Middleware::validateToken(std::string_view token) const {
  // No client address is passed, and a verdict of tooManyFailures yields false just like a refused
  // token; an error stays an error.
  auto verdict = verifier_->verify(token);
  if (!verdict) return verdict.error();
  return verdict->outcome == Verdict::Outcome::admitted;
}

namespace {

using platform::concat;

// An administrator whose token someone can present: any with a hash but a
// bootstrap_admin seeded from an empty secret (one bcrypt run, only for that row).
platform::Result<bool> haveUsableAdmin(database::Handle& db) {
  auto admins = database::usableAdminHashes(db);
  if (!admins) return admins.error();
  return std::any_of(admins->begin(), admins->end(), [](const database::AdminHash& admin) {
    return admin.name != "bootstrap_admin" || !tokenMatches("", admin.tokenHash);
  });
}

void printNoSecret(const SessionSecret& secret) {
  platform::printLine(concat("⚠ No session secret was found",
                             secret.problem.empty() ? "" : concat(" (", secret.problem, ")"),
                             ": no bootstrap admin was created"));
  platform::printLine(
      "  Authelia's session secret is read from session.secret in its configuration, from the "
      "file AUTHELIA_SESSION_SECRET_FILE names, or from a {{ secret \"/path\" }} template "
      "when X_AUTHELIA_CONFIG_FILTERS names template");
  platform::printLine("  Create a token instead: quorvane -db PATH token create NAME");
}

}  // namespace

platform::Status seedAdmin(database::Handle& db, const std::string& sessionSecret) {
  // The plain form takes the default origin for the printed message and leaves problem empty.
  return seedAdmin(db, SessionSecret{sessionSecret});
}

platform::Status seedAdmin(database::Handle& db, const SessionSecret& secret) {
  auto haveAdmin = haveUsableAdmin(db);
  if (!haveAdmin) return platform::wrap("failed to check existing admins", haveAdmin.error());
  // Decided before the secret is looked at, so a start without a secret prints no warning once a
  // usable administrator exists.
  if (*haveAdmin) return platform::success();
  if (secret.value.empty()) {
    printNoSecret(secret);
    return platform::success();
  }

  // hashToken refuses more than 72 bytes, so a longer session secret ends here with an error and
  // no row is written.
  auto hash = hashToken(secret.value);
  if (!hash) return platform::wrap("failed to hash session secret", hash.error());
  auto inserted = database::putBootstrapAdmin(db, *hash);
  if (!inserted) return platform::wrap("failed to insert bootstrap admin", inserted.error());

  // Printed only after the row is stored; it names where the secret came from, not its value.
  platform::printLine(concat("✓ Bootstrap admin created using ", secret.origin));
  platform::printLine("  Use the session.secret value as your initial Bearer token");
  platform::printLine(
      "  Example: curl -H \"Authorization: Bearer <session.secret>\" "
      "http://127.0.0.1:8080/api/health");
  return platform::success();
}

}  // namespace quorvane::auth
