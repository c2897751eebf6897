#include <cstddef>

#include "api/user_json.hpp"
#include "api/user_update_request.hpp"
#include "api/users_handler.hpp"
#include "database/audit.hpp"
#include "database/users.hpp"
#include "http/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::api {
namespace {

using platform::concat;

// "changed: display_name, groups" for the audit trail.
std::string changedMembers(const UpdateChanges& changes) {
  std::string text = "changed: ";
  for (std::size_t i = 0; i < changes.members.size(); ++i) {
    if (i > 0) text += ", ";
    text += changes.members[i];
  }
  return text;
}

void recordUpdate(database::Handle& db, const http::Request& r, std::string_view username,
                  const UpdateChanges& changes) {
  if (!changes.members.empty())
    database::recordAudit(db, {r.actor, "update", username, true, changedMembers(changes)});
  if (changes.disabled) {
    database::recordAudit(db,
                          {r.actor, *changes.disabled ? "disable" : "enable", username, true, ""});
  }
}

}  // namespace

void UsersHandler::handleUpdate(http::Response& w, http::Request& r) const {
  const std::string username = usernameOf(r);
  auto refuse = [&](int status, const std::string& message) {
    database::recordAudit(*db_, {r.actor, "update", username, false, message});
    writeError(w, status, message);
  };
  if (username.empty()) return refuse(400, "Username is required");
  auto update = decodeUserUpdate(r.body, extraAttributes_);
  if (!update) return refuse(400, update.error().message());
  // Attributes edited in the users file by hand since the last sync are
  // older than these: they reach the table now, or the next sync would take
  // them over the new ones.
  if (update->attributes && syncEngine_) {
    if (auto taken = syncEngine_->takeOverOutsideChanges(); !taken) {
      platform::log(concat("Update: ", taken.error().message()));
    }
  }

  std::optional<platform::Error> refusal;
  UpdateChanges changes;
  auto edited = database::editUser(*db_, username, [&](database::EditableUser& fields) {
    auto applied = applyUserUpdate(*update, fields);
    if (!applied) {
      refusal = applied.error();
      return false;
    }
    changes = std::move(*applied);
    return changes.any();
  });
  if (!edited) return refuse(500, concat("Database error: ", edited.error().message()));
  if (!*edited) return refuse(404, "User not found");
  if (refusal) return refuse(400, refusal->message());
  // An update that changes nothing writes nothing and needs no sync.
  if ((*edited)->written) {
    recordUpdate(*db_, r, username, changes);
    triggerSync();
  }
  http::JsonWriter out;
  writeUser(out, (*edited)->user);
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
