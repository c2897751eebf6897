#include "api/tokens_handler.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/token_request.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/text.hpp"

namespace quorvane::api {
namespace {

// An empty text is one the token does not have.
std::optional<std::string_view> present(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The members of a listed token; the caller's object stays open.
void writeTokenMembers(http::JsonWriter& out, const auth::TokenInfo& token,
                       std::string_view caller) {
  out.key("name").string(token.name);
  out.key("id").stringOrNull(present(token.id));
  out.key("created_at").string(token.createdAt);
  out.key("last_used_at").stringOrNull(present(token.lastUsedAt));
  out.key("revocable").boolean(token.revocable);
  out.key("current").boolean(token.name == caller);
}

}  // namespace

void TokensHandler::RegisterRoutes(http::Router& router) const {
  router.handle("GET /api/tokens",
                [this](http::Response& w, http::Request& r) { handleList(w, r); });
  router.handle(
      "POST /api/tokens", [this](http::Response& w, http::Request& r) { handleCreate(w, r); }, {},
      http::maxBody(kMaxTokenBodyBytes));
  router.handle("DELETE /api/tokens/{name}",
                [this](http::Response& w, http::Request& r) { handleRevoke(w, r); });
}

void TokensHandler::handleList(http::Response& w, http::Request& r) const {
  auto tokens = tokens_->list();
  if (!tokens) return http::writeError(w, tokens.error());
  http::JsonWriter out;
  out.beginArray();
  for (const auto& token : *tokens) {
    out.beginObject();
    writeTokenMembers(out, token, r.actor);
    out.endObject();
  }
  out.endArray();
  http::writeJson(w, out.take());
}

void TokensHandler::handleCreate(http::Response& w, http::Request& r) const {
  auto name = decodeTokenCreate(r.body);
  if (!name) {
    return http::writeError(w,
                            platform::Error(name.error().message(), platform::ErrorKind::invalid));
  }
  auto created = tokens_->create(*name, r.actor);
  if (!created) return http::writeError(w, created.error());
  http::JsonWriter out;
  out.beginObject();
  writeTokenMembers(out, created->info, r.actor);
  out.key("token").string(created->text);
  out.endObject();
  http::writeJson(w, out.take());
  w.status = 201;
  // A new token's name holds only A-Z a-z 0-9 . _ -: nothing to escape.
  w.headers.set("Location", platform::concat("/api/tokens/", created->info.name));
  // The one answer that holds the token: no cache keeps it.
  w.headers.set("Cache-Control", "no-store");
}

void TokensHandler::handleRevoke(http::Response& w, http::Request& r) const {
  auto revoked = tokens_->revoke(r.pathValue("name"), r.actor);
  if (!revoked) return http::writeError(w, revoked.error());
  http::JsonWriter out;
  out.beginObject();
  out.key("message").string(platform::concat("Token ", revoked->name, " revoked"));
  out.key("success").boolean(true);
  out.key("remaining").number(static_cast<std::int64_t>(revoked->remaining));
  out.endObject();
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
