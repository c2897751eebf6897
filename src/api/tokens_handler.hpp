#pragma once

#include <memory>

#include "auth/token_administration.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace quorvane::api {

// The named administrator tokens, as the command line `quorvane token`
// manages them:
// - GET /api/tokens: every usable administrator, oldest first, as
//   {"name", "id" (null for bootstrap_admin and rows added by hand),
//   "created_at", "last_used_at" (null when never used), "revocable"
//   (false for bootstrap_admin), "current" (the caller's own token)};
//   never a secret or a hash.
// - POST /api/tokens {"name": "NAME"}: 201 with that object and "token",
//   the new token, shown this once (Cache-Control: no-store); 400 for a
//   name the rules refuse, 409 for a name taken.
// - DELETE /api/tokens/{name}: {"message": "Token NAME revoked", "success":
//   true, "remaining": N}; 404 for no such administrator, 403 for
//   bootstrap_admin. The caller may revoke its own token: the next request
//   with it is refused.
class TokensHandler {
 public:
  explicit TokensHandler(std::shared_ptr<const auth::TokenAdministration> tokens)
      : tokens_(std::move(tokens)) {}

  void RegisterRoutes(http::Router& router) const;

  void handleList(http::Response& w, http::Request& r) const;
  void handleCreate(http::Response& w, http::Request& r) const;
  void handleRevoke(http::Response& w, http::Request& r) const;

 private:
  std::shared_ptr<const auth::TokenAdministration> tokens_;
};

}  // namespace quorvane::api
