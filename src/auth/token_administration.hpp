#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "auth/named_token.hpp"
#include "database/handle.hpp"
#include "platform/result.hpp"

namespace quorvane::auth {

// The administrator the session secret seeds (see seedAdmin).
inline constexpr std::string_view kBootstrapAdminName = "bootstrap_admin";

// Whether a new named token may take the name: `quorvane token create` and
// POST /api/tokens refuse with these messages (ErrorKind::invalid):
// "the name bootstrap_admin belongs to the session secret", or
// `invalid name "NAME": use 1 to 64 of the characters A-Z a-z 0-9 . _ -`.
platform::Status checkNewTokenName(std::string_view name);

// Makes a named token of that name and stores it, only a bcrypt hash of its
// secret: checkNewTokenName's refusals, a name taken a conflict. The caller
// shows the token's text this once.
platform::Result<NamedToken> storeNewNamedToken(database::Handle& db, std::string_view name);

// An administrator as listed, never with a secret or a hash.
struct TokenInfo {
  std::string name;
  // The named token's public id (the 16 hex digits after "qv_"); empty for
  // bootstrap_admin and for rows an operator added to api_admins by hand.
  std::string id;
  std::string createdAt;   // RFC 3339, UTC
  std::string lastUsedAt;  // RFC 3339, UTC; empty when never used since tokens were named
  // False for bootstrap_admin: the session secret's token comes from
  // Authelia's configuration and comes back by itself at a start that finds
  // no administrator, so it is revoked where that configuration lives, on
  // the service's host (`quorvane token revoke bootstrap_admin`).
  bool revocable = true;
};

// A token just made: its text is shown to the caller this once and kept
// nowhere (only a bcrypt hash of its secret is stored).
struct CreatedToken {
  TokenInfo info;
  std::string text;
};

struct RevokedToken {
  std::string name;
  std::size_t remaining = 0;  // usable administrators left
};

// The named administrator tokens as the API manages them: list, create,
// revoke. Each change, refused or done, is recorded in the audit trail
// (actions "token-create" and "token-revoke", no username) under the actor
// that asked, with the token's name and id, never its secret. Errors keep
// their kinds: a name the rules refuse is invalid, a name taken a conflict,
// an unknown name notFound, bootstrap_admin forbidden; database failures
// keep theirs (busy, internal).
class TokenAdministration {
 public:
  explicit TokenAdministration(database::HandlePtr db) : db_(std::move(db)) {}

  // The usable administrators, oldest first.
  platform::Result<std::vector<TokenInfo>> list() const;

  // A new named token (checkNewTokenName, then bcrypt of its secret).
  platform::Result<CreatedToken> create(std::string_view name, std::string_view actor) const;

  // Removes the administrator of that name: the next request with its token
  // is refused. Any name an administrator has may be given (rows added by
  // hand included) except bootstrap_admin.
  platform::Result<RevokedToken> revoke(std::string_view name, std::string_view actor) const;

 private:
  void record(std::string_view actor, std::string_view action, bool success,
              std::string_view detail) const;

  database::HandlePtr db_;
};

}  // namespace quorvane::auth
