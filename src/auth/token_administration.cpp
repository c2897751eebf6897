#include "auth/token_administration.hpp"

#include <ctime>

#include "auth/token.hpp"
#include "database/admin_tokens.hpp"
#include "database/audit.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"

namespace quorvane::auth {
namespace {

using platform::concat;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

constexpr std::string_view kCreateAction = "token-create";
constexpr std::string_view kRevokeAction = "token-revoke";

TokenInfo infoOf(const database::AdminTokenInfo& stored) {
  return {stored.name, stored.tokenId, platform::sqliteTimeToRfc3339(stored.createdAt),
          stored.lastUsedAt.empty() ? "" : platform::sqliteTimeToRfc3339(stored.lastUsedAt),
          stored.name != kBootstrapAdminName};
}

// The name as the messages and the audit trail show it: quoted, with its
// control characters escaped (a name to revoke comes from the request).
std::string shown(std::string_view name) { return platform::quoted(name); }

}  // namespace

platform::Status checkNewTokenName(std::string_view name) {
  if (name == kBootstrapAdminName) {
    return Error(concat("the name ", kBootstrapAdminName, " belongs to the session secret"),
                 ErrorKind::invalid);
  }
  if (!validTokenName(name)) {
    return Error(concat("invalid name ", platform::quoted(name),
                        ": use 1 to 64 of the characters A-Z a-z 0-9 . _ -"),
                 ErrorKind::invalid);
  }
  return platform::success();
}

Result<NamedToken> storeNewNamedToken(database::Handle& db, std::string_view name) {
  if (auto valid = checkNewTokenName(name); !valid) return valid.error();
  NamedToken token = newNamedToken();
  auto hash = hashToken(token.secret);
  if (!hash) return hash.error();
  if (auto stored = database::insertNamedToken(db, name, token.id, *hash); !stored) {
    return stored.error();
  }
  return token;
}

void TokenAdministration::record(std::string_view actor, std::string_view action, bool success,
                                 std::string_view detail) const {
  database::recordAudit(*db_, {actor, action, "", success, detail});
}

Result<std::vector<TokenInfo>> TokenAdministration::list() const {
  auto stored = database::listAdminTokens(*db_);
  if (!stored) return stored.error();
  std::vector<TokenInfo> tokens;
  tokens.reserve(stored->size());
  for (const auto& token : *stored) tokens.push_back(infoOf(token));
  return tokens;
}

Result<CreatedToken> TokenAdministration::create(std::string_view name,
                                                 std::string_view actor) const {
  const auto refuse = [&](const Error& error) {
    record(actor, kCreateAction, false, concat("token ", shown(name), ": ", error.message()));
    return error;
  };
  auto made = storeNewNamedToken(*db_, name);
  if (!made) return refuse(made.error());
  const NamedToken& token = *made;
  // Read back for its creation time; stored but not read back, it is now.
  auto stored = database::findAdminToken(*db_, name);
  const database::AdminTokenInfo created =
      stored && *stored ? **stored
                        : database::AdminTokenInfo{std::string(name), token.id,
                                                   platform::sqliteUtcText(std::time(nullptr)), ""};
  record(actor, kCreateAction, true, concat("token ", shown(name), " created (id ", token.id, ")"));
  return CreatedToken{infoOf(created), token.text()};
}

Result<RevokedToken> TokenAdministration::revoke(std::string_view name,
                                                 std::string_view actor) const {
  const auto refuse = [&](const Error& error) {
    record(actor, kRevokeAction, false, concat("token ", shown(name), ": ", error.message()));
    return error;
  };
  if (name == kBootstrapAdminName) {
    return refuse(Error(concat(kBootstrapAdminName,
                               " is the session secret's token: revoke it on the service's host "
                               "with quorvane token revoke ",
                               kBootstrapAdminName),
                        ErrorKind::forbidden));
  }
  auto deleted = database::deleteAdminToken(*db_, name);
  if (!deleted) return refuse(deleted.error());
  if (!*deleted) return refuse(Error(concat("no token named ", shown(name)), ErrorKind::notFound));
  record(actor, kRevokeAction, true, concat("token ", shown(name), " revoked"));
  auto remaining = database::listAdminTokens(*db_);
  return RevokedToken{std::string(name), remaining ? remaining->size() : 0};
}

}  // namespace quorvane::auth
