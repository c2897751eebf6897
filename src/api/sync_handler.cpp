/*
 * Reports how the sync of the users file stands, as one JSON object built from a single status
 * reading. The keys last_attempt and changes_waiting are in every successful answer; the retry
 * time, refused users and waiting cleanups appear only when there are some, so clients must treat
 * them as optional.
 */
#include "api/sync_handler.hpp"

#include "http/error_reply.hpp"
#include "http/json.hpp"

namespace quorvane::api {

void SyncHandler::RegisterRoutes(http::Router& router) const {
  router.handle("GET /api/sync",
                [this](http::Response& w, http::Request& r) { handleSyncStatus(w, r); });
}

void SyncHandler::handleSyncStatus(http::Response& w, http::Request& r) const {
  // The route's pattern already names GET; this keeps the rule for a handler called directly.
  if (r.method != "GET") return http::writeError(w, 405, "Method not allowed");
  auto status = users_->syncStatus();
  if (!status) return http::writeError(w, status.error());
  http::JsonWriter out;
  out.beginObject();
  out.key("last_attempt");
  // An unset attempt is written as null rather than left out, so a client can tell "no attempt
  // known" from a failed one, which has success false and an error text.
  if (const auto& attempt = status->lastAttempt) {
    out.beginObject();
    out.key("time").string(attempt->time);
    out.key("success").boolean(attempt->success);
    out.key("error").string(attempt->error);
    // The count decides whether both keys appear. It is a field of its own, not the length of the
    // list, so the two are written independently.
    if (attempt->refusedCount > 0) {
      // The file was written, but Authelia would refuse it: name the users.
      out.key("refused_count").number(static_cast<std::int64_t>(attempt->refusedCount));
      out.key("refused_users").beginArray();
      for (const auto& refused : attempt->refused) {
        out.beginObject();
        out.key("username").string(refused.username);
        out.key("reason").string(refused.reason);
        out.endObject();
      }
      out.endArray();
    }
    out.endObject();
  } else {
    out.null();
  }
  out.key("changes_waiting").number(status->changesWaiting);
  if (status->nextRetry) out.key("next_retry").string(*status->nextRetry);
  // With nothing waiting the key is missing altogether, not an empty array.
  if (!status->cleanupsWaiting.empty()) {
    // Deleted users whose second factors and bans are still in Authelia's storage.
    out.key("cleanups_waiting").beginArray();
    for (const auto& cleanup : status->cleanupsWaiting) {
      out.beginObject();
      out.key("username").string(cleanup.username);
      out.key("since").string(cleanup.since);
      out.key("attempts").number(cleanup.attempts);
      out.key("last_error").string(cleanup.lastError);
      out.endObject();
    }
    out.endArray();
  }
  out.endObject();
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
