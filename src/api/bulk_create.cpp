#include <vector>

#include "api/bulk_request.hpp"
#include "api/passwords.hpp"
#include "api/users_handler.hpp"
#include "database/audit.hpp"
#include "database/group_list.hpp"
#include "database/users.hpp"
#include "http/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::api {
namespace {

using platform::concat;

constexpr std::size_t kMaxBatch = 1000;

struct UserResponse {
  std::string Username;
  std::string DisplayName;
  std::string Email;
  std::string PlaceholderPassword;
  std::string Status;
};

std::string encodeResponse(std::size_t created, const std::vector<UserResponse>& users) {
  http::JsonWriter out;
  out.beginObject();
  out.key("success").boolean(created > 0);
  out.key("created").number(static_cast<std::int64_t>(created));
  out.key("users").beginArray();
  for (const auto& user : users) {
    out.beginObject();
    out.key("username").string(user.Username);
    out.key("display_name").string(user.DisplayName);
    out.key("email").string(user.Email);
    if (!user.PlaceholderPassword.empty()) {
      out.key("placeholder_password").string(user.PlaceholderPassword);
    }
    out.key("status").string(user.Status);
    out.endObject();
  }
  out.endArray();
  out.endObject();
  return out.take();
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
  if (user.DisplayName.empty()) return platform::Error("display_name is required");
  if (user.Email.empty()) return platform::Error("email is required");
  if (user.Email.find('@') == std::string::npos) return platform::Error("invalid email format");
  return platform::success();
}

std::string UsersHandler::createUser(const UserCreate& user,
                                     std::string& placeholderPassword) const {
  if (auto valid = validateUserCreate(user); !valid) {
    return concat("validation failed: ", valid.error().message());
  }
  auto exists = database::userExists(*db_, user.Username);
  if (!exists) return concat("database error: ", exists.error().message());
  if (*exists) return "user already exists";

  auto placeholder = makePlaceholder(autheliaPath_);
  if (!placeholder) return concat("password hash failed: ", placeholder.error().message());

  const std::string groups = database::writeGroupList(user.Groups);
  auto inserted = database::insertUser(
      *db_, {user.Username, user.DisplayName, user.Email, placeholder->digest, groups, false});
  if (!inserted) return concat("database insert failed: ", inserted.error().message());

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
  triggerSync();
  placeholderPassword = std::move(placeholder->password);
  return status;
}

void UsersHandler::handleBulkCreate(http::Response& w, http::Request& r) const {
  if (r.method != "POST") return writeError(w, 405, "Method not allowed");
  auto request = decodeBulkUserRequest(r.body);
  if (!request) return writeError(w, 400, concat("Invalid JSON: ", request.error().message()));
  if (request->Users.empty()) return writeError(w, 400, "No users provided");
  if (request->Users.size() > kMaxBatch) {
    return writeError(w, 400, "Batch size too large (max 1000 users)");
  }

  std::vector<UserResponse> responses;
  responses.reserve(request->Users.size());
  std::size_t created = 0;
  for (const auto& user : request->Users) {
    UserResponse response{user.Username, user.DisplayName, user.Email, "", ""};
    response.Status = createUser(user, response.PlaceholderPassword);
    const bool done = !response.PlaceholderPassword.empty();
    if (done) ++created;
    database::recordAudit(*db_,
                          {r.actor, "create", user.Username, done, auditDetail(response.Status)});
    responses.push_back(std::move(response));
  }
  http::writeJson(w, encodeResponse(created, responses));
}

}  // namespace quorvane::api
