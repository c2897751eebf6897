#include <algorithm>
#include <vector>

#include "api/attribute_rules.hpp"
#include "api/bulk_request.hpp"
#include "api/hash_slots.hpp"
#include "api/passwords.hpp"
#include "api/users_handler.hpp"
#include "authelia/attributes_json.hpp"
#include "database/audit.hpp"
#include "database/group_list.hpp"
#include "database/users.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "http/prefer.hpp"
#include "platform/letter_case.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "users/pending_users.hpp"
#include "users/search_rules.hpp"

namespace quorvane::api {
namespace {

using platform::concat;

constexpr std::string_view kWouldBeCreated = "would be created";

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
        return dryRun ? outcome->status == kWouldBeCreated : outcome->created();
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
    out.endObject();
  }
  out.endArray();
  out.endObject();
  return out.take();
}

bool everyUserRan(const std::vector<std::optional<UserOutcome>>& outcomes) {
  return std::all_of(outcomes.begin(), outcomes.end(),
                     [](const auto& outcome) { return outcome.has_value(); });
}

// The status as the audit trail keeps it. The digest program's output, which
// a failed hashing quotes, may hold anything, the password it was given
// included: it stays out.
std::string_view auditDetail(std::string_view status) {
  constexpr std::string_view kHashFailed = "password hash failed";
  return status.starts_with(kHashFailed) ? kHashFailed : status;
}

}  // namespace

platform::Status validateUserCreate(const UserCreate& user) {
  if (user.Username.empty()) return platform::Error("username is required");
  if (user.Username.size() > kMaxTextBytes) {
    return platform::Error(concat("username is too long (max ", kMaxTextBytes, " bytes)"));
  }
  if (auto valid = checkDisplayName(user.DisplayName); !valid) return valid;
  if (auto valid = checkEmail(user.Email); !valid) return valid;
  if (user.Groups.size() > kMaxGroupsPerUser) {
    return platform::Error(concat("too many groups (max ", kMaxGroupsPerUser, ")"));
  }
  for (const auto group : user.Groups) {
    if (auto valid = checkGroupName(group); !valid) return valid;
  }
  return platform::success();
}

namespace {

// The user's attributes as canonical JSON ("" when none), checked as
// Authelia checks them.
platform::Result<std::string> requestedAttributes(
    const UserCreate& user, const config::ExtraAttributeDeclarations& extraAttributes) {
  if (user.AttributesTooLarge) {
    return platform::Error(concat("attributes: more than ", kMaxAttributeValues,
                                  " values, or more than the request's ",
                                  kMaxAttributeValuesPerRequest, " in all"));
  }
  if (!user.Attributes) return std::string();
  auto attributes = readRequestAttributes(*user.Attributes, extraAttributes);
  if (!attributes) return attributes.error();
  return attributes->empty() ? std::string() : authelia::attributesToJson(*attributes);
}

std::string validationFailed(std::string_view reason) {
  return concat("validation failed: ", reason);
}

// The checks that need no other user, Authelia's search settings among them:
// the status that refuses the user, or none and its attributes as stored.
std::optional<std::string> refusalOfUser(const UserCreate& user,
                                         const config::UsersFileSettings& settings,
                                         std::string& attributes) {
  if (auto valid = validateUserCreate(user); !valid) {
    return validationFailed(valid.error().message());
  }
  if (auto valid = users::checkUsernameForSearch(user.Username, settings.Search); !valid) {
    return validationFailed(valid.error().message());
  }
  if (auto valid = users::checkEmailForSearch(user.Email, settings.Search); !valid) {
    return validationFailed(valid.error().message());
  }
  auto read = requestedAttributes(user, settings.ExtraAttributes);
  if (!read) return validationFailed(read.error().message());
  attributes = std::move(*read);
  return std::nullopt;
}

// The checks against the other users: "user already exists", or a conflict
// Authelia's search settings forbid.
platform::Result<std::optional<std::string>> refusalAmongOthers(
    database::OtherUsers& others, const UserCreate& user, const config::SearchSettings& search) {
  auto exists = others.named(user.Username, "");
  if (!exists) return exists.error();
  if (*exists) return std::optional<std::string>("user already exists");
  auto conflict = users::findSearchConflict(others, {user.Username, user.Email}, search);
  if (!conflict) return conflict.error();
  if (*conflict) return std::optional<std::string>(validationFailed(**conflict));
  return std::optional<std::string>();
}

// With a search setting on, users whose names or addresses Authelia could
// take for one another decide each other's outcome: they run in list order.
std::function<std::vector<std::string>(const UserCreate&)> searchKeys(
    const config::SearchSettings& search) {
  if (!search.CaseInsensitive && !search.Email) return nullptr;
  return [](const UserCreate& user) {
    std::vector<std::string> keys{platform::foldKey(platform::goLower(user.Username))};
    if (!user.Email.empty()) keys.push_back(platform::foldKey(platform::goLower(user.Email)));
    return keys;
  };
}

}  // namespace

std::string UsersHandler::createUser(const UserCreate& user,
                                     const config::UsersFileSettings& settings,
                                     std::string& placeholderPassword) const {
  std::string attributes;
  if (auto refused = refusalOfUser(user, settings, attributes)) return *refused;
  {
    // Asked before the digest is made, so that a refused user costs no hash run.
    auto others = database::UsersLookup::open(*db_);
    if (!others) return concat("database error: ", others.error().message());
    auto refused = refusalAmongOthers(*others, user, settings.Search);
    if (!refused) return concat("database error: ", refused.error().message());
    if (*refused) return **refused;
  }

  auto placeholder = makePlaceholder(autheliaPath_);
  if (!placeholder) return concat("password hash failed: ", placeholder.error().message());

  const std::string groups = database::writeGroupList(user.Groups.list());
  // Asked again in the insert's transaction: another request may have
  // written a user in between.
  auto inserted = database::insertUser(
      *db_,
      {user.Username, user.DisplayName, user.Email, placeholder->digest, groups, false, attributes},
      [&](database::UsersLookup& others) {
        return refusalAmongOthers(others, user, settings.Search);
      });
  if (!inserted) return concat("database insert failed: ", inserted.error().message());
  if (*inserted) return **inserted;

  std::string status = "created";
  if (smtpClient_) {
    if (auto sent = smtpClient_->SendWelcomeEmail(user.Email, user.Username, placeholder->password);
        !sent) {
      platform::log(
          concat("Failed to send welcome email to ", user.Email, ": ", sent.error().message()));
      status = "created (email failed)";
    } else {
      platform::log(concat("Welcome email sent to ", user.Email));
    }
  }
  // Each created user asks for a sync, as the engine merges the requests: the
  // welcome mail sends the user to the portal while a long batch still runs,
  // and the users file must know them by then.
  triggerSync();
  placeholderPassword = std::move(placeholder->password);
  return status;
}

std::vector<std::optional<UserOutcome>> UsersHandler::createUsers(
    const std::vector<UserCreate>& users, std::string_view actor,
    std::function<void(const UserOutcome&)> onDone, std::function<bool()> stopRequested) const {
  // One reading of Authelia's settings decides the whole batch.
  const auto settings = usersFileSettings_->current();
  BatchCallbacks callbacks;
  callbacks.createOne = [this, actor, settings](const UserCreate& user) {
    UserOutcome outcome;
    outcome.status = createUser(user, *settings, outcome.placeholderPassword);
    database::recordAudit(
        *db_, {actor, "create", user.Username, outcome.created(), auditDetail(outcome.status)});
    return outcome;
  };
  callbacks.onDone = std::move(onDone);
  callbacks.stopRequested = std::move(stopRequested);
  callbacks.keysOf = searchKeys(settings->Search);
  return runBatch(users, hashSlots().limit(), callbacks);
}

std::vector<std::optional<UserOutcome>> UsersHandler::dryRun(
    const std::vector<UserCreate>& users) const {
  const auto settings = usersFileSettings_->current();
  std::vector<std::optional<UserOutcome>> outcomes;
  outcomes.reserve(users.size());
  auto stored = database::UsersLookup::open(*db_);
  if (!stored) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      outcomes.push_back(UserOutcome{concat("database error: ", stored.error().message()), ""});
    }
    return outcomes;
  }
  users::PendingUsers others(*stored);
  for (const auto& user : users) {
    std::string attributes;
    std::optional<std::string> refused = refusalOfUser(user, *settings, attributes);
    if (!refused) {
      auto found = refusalAmongOthers(others, user, settings->Search);
      refused = found ? *found : concat("database error: ", found.error().message());
    }
    if (!refused) others.add(user.Username, user.Email);
    outcomes.push_back(UserOutcome{refused.value_or(std::string(kWouldBeCreated)), ""});
  }
  return outcomes;
}

void UsersHandler::startBulkJob(http::Response& w, std::vector<UserCreate> users,
                                const http::Request& r) const {
  auto batch = std::make_shared<const std::vector<UserCreate>>(std::move(users));
  auto job = jobs_->start(
      r.credential, batch->size(),
      [self = shared_from_this(), batch, actor = r.actor](Job& job) -> std::optional<std::string> {
        const auto outcomes = self->createUsers(
            *batch, actor, [&job](const UserOutcome& outcome) { job.userDone(outcome.created()); },
            [&job] { return job.stopRequested(); });
        if (!everyUserRan(outcomes)) return std::nullopt;
        return encodeResponse(*batch, outcomes);
      });
  if (!job) {
    // Places free up as jobs end and their results are read: a client may
    // try again later, or send the batch without asking for a job.
    http::writeError(w, 503, "Too many jobs");
    w.headers.set("Retry-After", std::to_string(kJobRetrySeconds));
    return;
  }
  http::writeJson(w, encodeJobState(job->state()));
  w.status = 202;
  w.headers.set("Location", concat("/api/jobs/", job->id()));
  w.headers.set("Preference-Applied", "respond-async");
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
    return http::writeJson(w, encodeResponse(request->Users, dryRun(request->Users), true));
  }
  if (jobs_ && http::hasPreference(r.headers, "respond-async")) {
    return startBulkJob(w, std::move(request->Users), r);
  }
  const auto outcomes = createUsers(request->Users, r.actor, nullptr, nullptr);
  http::writeJson(w, encodeResponse(request->Users, outcomes));
}

}  // namespace quorvane::api
