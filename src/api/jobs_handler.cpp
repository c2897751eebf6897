/*
 * Answers for a single job, its state or its removal. Both handlers pass the caller's credential
 * and the path's id to the shared registry and turn an empty answer from it into a 404. A read can
 * also leave an audit event, written before the state is sent.
 */
#include "api/jobs_handler.hpp"

#include "api/job_json.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/text.hpp"

namespace quorvane::api {

// The lambdas keep a bare this, so the handler must stay alive for as long as the router can call
// them.
void JobsHandler::RegisterRoutes(http::Router& router) const {
  router.handle("GET /api/jobs/{id}",
                [this](http::Response& w, http::Request& r) { handleGet(w, r); });
  router.handle("DELETE /api/jobs/{id}",
                [this](http::Response& w, http::Request& r) { handleDelete(w, r); });
}

void JobsHandler::handleGet(http::Response& w, http::Request& r) const {
  const auto read = jobs_->read(r.credential, r.pathValue("id"));
  if (!read) return http::writeError(w, 404, "Job not found");
  // The registry decides what counts as the first read; without a users service the event is
  // skipped and the answer is the same.
  if (read->firstResultRead && users_) {
    // Who took the placeholder passwords of which batch, once; never the passwords.
    users_->recordEvent(r.actor, "job_read",
                        platform::concat("job ", read->state.id, ": ", read->state.created,
                                         " created, ", read->state.failed, " failed"));
  }
  http::writeJson(w, encodeJobState(read->state));
}

void JobsHandler::handleDelete(http::Response& w, http::Request& r) const {
  if (!jobs_->forget(r.credential, r.pathValue("id"))) {
    return http::writeError(w, 404, "Job not found");
  }
  w.status = 204;
}

}  // namespace quorvane::api
