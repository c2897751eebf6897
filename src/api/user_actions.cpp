/*
 * Runs one action on many users, either while the client waits or as a background job. The body is
 * decoded once, then the request goes to the job registry's side or is run on the spot. Both ways
 * use the same encoder, so a job's result has the same form as the direct answer.
 */
#include <algorithm>
#include <vector>

#include "api/actions_request.hpp"
#include "api/job_json.hpp"
#include "api/users_handler.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "http/prefer.hpp"

namespace quorvane::api {
namespace {

using provision::ActionOutcome;
using provision::ActionRequest;

// The answer of an action on many users, users in request order:
// {"success", "done", "users": [{"username", "status", "placeholder_password"?}]};
// success when no user got an error, done: how many users it changed.
std::string encodeActionsResponse(const ActionRequest& request,
                                  const std::vector<ActionOutcome>& outcomes) {
  // changed and failed are separate flags: with one user changed, one failed and one left as it
  // was, the answer has success false and done 1.
  const auto changed = std::count_if(outcomes.begin(), outcomes.end(),
                                     [](const ActionOutcome& outcome) { return outcome.changed; });
  const bool anyFailed = std::any_of(outcomes.begin(), outcomes.end(),
                                     [](const ActionOutcome& outcome) { return outcome.failed; });
  http::JsonWriter out;
  out.beginObject();
  out.key("success").boolean(!anyFailed);
  out.key("done").number(static_cast<std::int64_t>(changed));
  out.key("users").beginArray();
  // Outcomes carry no username of their own here: outcome i belongs to username i, so both lists
  // must keep the same order and there may not be more outcomes than names.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    out.beginObject();
    out.key("username").string(request.usernames[i]);
    out.key("status").string(outcomes[i].status);
    if (!outcomes[i].placeholderPassword.empty()) {
      out.key("placeholder_password").string(outcomes[i].placeholderPassword);
    }
    out.endObject();
  }
  out.endArray();
  out.endObject();
  return out.take();
}

}  // namespace

void UsersHandler::handleUserActions(http::Response& w, http::Request& r) const {
  auto request = decodeActionRequest(r.body);
  // Swapping with a temporary releases the body's buffer, which clear() need not do. It has to
  // follow the decoding, as r.body is empty from here on.
  std::string().swap(r.body);
  if (!request) return http::writeError(w, 400, request.error().message());
  // The preference is honoured only where jobs can run; otherwise the request is simply run at
  // once.
  if (actions_->runsJobs() && http::hasPreference(r.headers, "respond-async")) {
    // The request is moved into the job, so this branch must return. The encoder goes along as a
    // function, to be applied once there are outcomes.
    return writeJobStarted(
        w, actions_->startJob(r.credential, r.actor, std::move(*request), encodeActionsResponse));
  }
  const auto ran = actions_->run(*request, r.actor);
  std::vector<ActionOutcome> outcomes;
  outcomes.reserve(ran.size());
  // The encoder takes plain values, so each outcome is copied out of its holder, in the order that
  // the pairing by index relies on.
  for (const auto& outcome : ran) outcomes.push_back(*outcome);
  http::writeJson(w, encodeActionsResponse(*request, outcomes));
}

}  // namespace quorvane::api
