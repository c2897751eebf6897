#include "api/second_factors_handler.hpp"

#include "api/users_handler.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"

namespace quorvane::api {
namespace {

// "unknown" stands for what the service could not learn (Authelia's storage
// is not a local SQLite file of a known schema, or its program failed).
void writeState(http::JsonWriter& out, const std::string& username,
                const users::SecondFactorState& state) {
  out.beginObject();
  out.key("username").string(username);
  out.key("storage").string(state.storage);
  out.key("totp");
  if (state.totpConfigured) {
    out.beginObject();
    out.key("configured").boolean(*state.totpConfigured);
    out.key("since").stringOrNull(state.totpSince);
    out.endObject();
  } else {
    out.string("unknown");
  }
  out.key("security_keys");
  if (state.securityKeys) {
    out.beginArray();
    for (const auto& key : *state.securityKeys) {
      out.beginObject();
      out.key("description").string(key.description);
      out.key("created_at").stringOrNull(key.createdAt);
      out.key("last_used_at").stringOrNull(key.lastUsedAt);
      out.endObject();
    }
    out.endArray();
  } else {
    out.string("unknown");
  }
  out.key("lock_out").beginObject();
  out.key("state").string(state.lockOutState);
  if (state.lockOut) {
    out.key("until").stringOrNull(state.lockOut->until);
    out.key("reason").string(state.lockOut->reason);
    out.key("source").string(state.lockOut->source);
  }
  out.endObject();
  out.key("last_sign_in");
  if (state.lastSignIn) {
    out.stringOrNull(*state.lastSignIn);
  } else {
    out.string("unknown");
  }
  out.endObject();
}

}  // namespace

// The router gets lambdas over a raw pointer to this object, so the handler has to outlive its
// routes.
void SecondFactorsHandler::RegisterRoutes(http::Router& router) const {
  router.handle("GET /api/users/{username}/second-factors",
                [this](http::Response& w, http::Request& r) { handleState(w, r); });
  router.handle("POST /api/users/{username}/second-factors/reset",
                [this](http::Response& w, http::Request& r) { handleReset(w, r); });
  router.handle("POST /api/users/{username}/unlock",
                [this](http::Response& w, http::Request& r) { handleUnlock(w, r); });
}

void SecondFactorsHandler::handleState(http::Response& w, http::Request& r) const {
  const std::string username = usernameOf(r);
  auto state = factors_->state(username);
  if (!state) return http::writeError(w, state.error());
  http::JsonWriter out;
  writeState(out, username, *state);
  http::writeJson(w, out.take());
}

void SecondFactorsHandler::handleReset(http::Response& w, http::Request& r) const {
  const std::string username = usernameOf(r);
  auto reset = factors_->reset(username, r.actor);
  if (!reset) return http::writeError(w, reset.error());
  http::JsonWriter out;
  out.beginObject();
  out.key("username").string(username);
  // What was removed is reported as a flag for TOTP and a count for keys, so a reset that found
  // nothing reads as false and 0.
  out.key("totp_removed").boolean(reset->totpRemoved);
  out.key("security_keys_removed").number(static_cast<std::int64_t>(reset->securityKeysRemoved));
  out.endObject();
  http::writeJson(w, out.take());
}

void SecondFactorsHandler::handleUnlock(http::Response& w, http::Request& r) const {
  const std::string username = usernameOf(r);
  auto revoked = factors_->unlock(username, r.actor);
  // The test asks whether the call succeeded, not whether a ban was lifted: a success holding 0 is
  // answered with "bans_revoked":0.
  if (!revoked) return http::writeError(w, revoked.error());
  http::JsonWriter out;
  out.beginObject();
  out.key("username").string(username);
  out.key("bans_revoked").number(static_cast<std::int64_t>(*revoked));
  out.endObject();
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
