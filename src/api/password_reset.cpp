#include "api/passwords.hpp"
#include "api/users_handler.hpp"
#include "database/audit.hpp"
#include "database/users.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::api {

using platform::concat;

void UsersHandler::handlePasswordReset(http::Response& w, http::Request& r) const {
  const std::string username = usernameOf(r);
  auto refuse = [&](const platform::Error& refusal) {
    database::recordAudit(*db_, {r.actor, "password-reset", username, false, refusal.message()});
    http::writeError(w, refusal);
  };
  if (username.empty()) return refuse(usernameRequired());
  auto found = database::findUser(*db_, username);
  if (!found) return refuse(platform::Error(concat("Database error: ", found.error().message())));
  if (!*found) return refuse(userNotFound());

  // A password the user set in Authelia's portal since the last sync is older
  // than this reset: it must reach the table now, or the next sync would take
  // it over the new digest.
  if (syncEngine_) {
    if (auto taken = syncEngine_->takeOverOutsideChanges(); !taken) {
      platform::log(concat("Password reset: ", taken.error().message()));
    }
  }
  auto placeholder = makePlaceholder(autheliaPath_);
  if (!placeholder) {
    return refuse(platform::Error(concat("Password hash failed: ", placeholder.error().message())));
  }
  auto replaced = database::replacePasswordHash(*db_, username, placeholder->digest);
  if (!replaced)
    return refuse(platform::Error(concat("Database error: ", replaced.error().message())));
  if (!*replaced) return refuse(userNotFound());
  triggerSync();

  std::string status = "reset";
  if (smtpClient_) {
    const std::string& email = (*found)->email;
    if (auto sent = smtpClient_->sendPasswordResetEmail(email, username); !sent) {
      platform::log(
          concat("Failed to send password reset email to ", email, ": ", sent.error().message()));
      status = "reset (email failed)";
    } else {
      platform::log(concat("Password reset email sent to ", email));
    }
  }
  database::recordAudit(*db_, {r.actor, "password-reset", username, true, status});

  http::JsonWriter out;
  out.beginObject();
  out.key("username").string(username);
  out.key("placeholder_password").string(placeholder->password);
  out.key("status").string(status);
  out.endObject();
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
