#include <algorithm>
#include <vector>

#include "api/bulk_request.hpp"
#include "api/job_json.hpp"
#include "api/users_handler.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "http/prefer.hpp"
#include "platform/text.hpp"

namespace quorvane::api {
namespace {

using platform::concat;
using users::UserCreate;
using users::UserOutcome;
using users::UsersService;

// The most the answer can take: each text escaped at 6 bytes a byte ("<" is
// \u003c), and the keys, the password and the status around them.
std::size_t responseBound(const std::vector<UserCreate>& users,
                          const std::vector<std::optional<UserOutcome>>& outcomes) {
  constexpr std::size_t kPerEntry = 256;
  std::size_t bound = kPerEntry;
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto& user = users[i];
    bound += kPerEntry + 6 * (user.Username.size() + user.DisplayName.size() + user.Email.size() +
                              outcomes[i]->status.size());
  }
  return bound;
}

// The answer of a bulk creation, users in request order. Every user has an
// outcome here: a stopped batch has no answer.
// A dry run counts the users it would create as created, and says it was one.
std::string encodeResponse(const std::vector<UserCreate>& users,
                           const std::vector<std::optional<UserOutcome>>& outcomes,
                           bool dryRun = false) {
  const auto created = static_cast<std::int64_t>(
      std::count_if(outcomes.begin(), outcomes.end(), [&](const auto& outcome) {
        return dryRun ? outcome->status == UsersService::kWouldBeCreated : outcome->created();
      }));
  http::JsonWriter out;
  // Reserved at once, so that a large answer is never copied while it grows.
  out.reserve(responseBound(users, outcomes));
  out.beginObject();
  out.key("success").boolean(created > 0);
  out.key("created").number(created);
  if (dryRun) out.key("dry_run").boolean(true);
  out.key("users").beginArray();
  for (std::size_t i = 0; i < users.size(); ++i) {
    const UserOutcome& outcome = *outcomes[i];
    out.beginObject();
    out.key("username").string(users[i].Username);
    out.key("display_name").string(users[i].DisplayName);
    out.key("email").string(users[i].Email);
    if (outcome.created()) out.key("placeholder_password").string(outcome.placeholderPassword);
    out.key("status").string(outcome.status);
    if (dryRun && !outcome.deletedOn.empty()) out.key("deleted_on").string(outcome.deletedOn);
    out.endObject();
  }
  out.endArray();
  out.endObject();
  return out.take();
}

}  // namespace

void UsersHandler::startBulkJob(http::Response& w, std::vector<users::UserCreate> batch,
                                const http::Request& r) const {
  auto job = bulk_->startJob(
      r.credential, r.actor, std::move(batch),
      [](const std::vector<users::UserCreate>& users, const provision::Outcomes& outcomes) {
        return encodeResponse(users, outcomes);
      });
  writeJobStarted(w, job);
}

void UsersHandler::handleBulkCreate(http::Response& w, http::Request& r) const {
  if (r.method != "POST") return http::writeError(w, 405, "Method not allowed");
  auto request = decodeBulkUserRequest(r.body);
  // Everything needed is decoded: the body's memory goes before the
  // response's comes.
  std::string().swap(r.body);
  if (!request)
    return http::writeError(w, 400, concat("Invalid JSON: ", request.error().message()));
  if (request->Users.empty()) return http::writeError(w, 400, "No users provided");
  if (request->Users.size() > kMaxUsersPerRequest) {
    return http::writeError(w, 400, "Batch size too large (max 1000 users)");
  }

  const auto dryRunValue = r.queryValue("dry_run");
  const auto dryRunAsked = platform::parseBool(dryRunValue.value_or("false"));
  if (!dryRunAsked) {
    return http::writeError(w, 400, "Invalid query parameter \"dry_run\": must be true or false");
  }
  if (*dryRunAsked) {
    return http::writeJson(w, encodeResponse(request->Users, bulk_->dryRun(request->Users), true));
  }
  if (bulk_->runsJobs() && http::hasPreference(r.headers, "respond-async")) {
    return startBulkJob(w, std::move(request->Users), r);
  }
  const auto outcomes = bulk_->create(request->Users, r.actor);
  http::writeJson(w, encodeResponse(request->Users, outcomes));
}

}  // namespace quorvane::api
