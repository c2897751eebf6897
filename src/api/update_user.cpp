#include <cstddef>

#include "api/user_json.hpp"
#include "api/user_update_request.hpp"
#include "api/users_handler.hpp"
#include "database/audit.hpp"
#include "database/users.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "users/search_rules.hpp"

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

// A changed e-mail address under Authelia's search settings: the 400 that
// names the member and the rule, none when the address may be written. An
// unchanged address adds no conflict, whatever the table already holds.
platform::Result<std::optional<std::string>> searchRefusal(database::OtherUsers& others,
                                                           std::string_view username,
                                                           const database::EditableUser& stored,
                                                           const database::EditableUser& edited,
                                                           const config::SearchSettings& search) {
  using Refusal = std::optional<std::string>;
  if (edited.email == stored.email) return Refusal();
  const auto named = [](std::string_view reason) {
    return Refusal(concat("Invalid member \"email\": ", reason));
  };
  if (auto valid = users::checkEmailForSearch(edited.email, search); !valid) {
    return named(valid.error().message());
  }
  auto conflict = users::findSearchConflict(others, {username, edited.email, false, true}, search);
  if (!conflict) return conflict.error();
  if (*conflict) return named(**conflict);
  return Refusal();
}

}  // namespace

void UsersHandler::handleUpdate(http::Response& w, http::Request& r) const {
  const std::string username = usernameOf(r);
  auto refuse = [&](const platform::Error& refusal) {
    database::recordAudit(*db_, {r.actor, "update", username, false, refusal.message()});
    http::writeError(w, refusal);
  };
  if (username.empty()) return refuse(usernameRequired());
  const auto settings = usersFileSettings_->current();
  auto update = decodeUserUpdate(r.body, settings->ExtraAttributes);
  if (!update)
    return refuse(platform::Error(update.error().message(), platform::ErrorKind::invalid));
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
  auto edited = database::editUser(
      *db_, username,
      [&](database::EditableUser& fields) {
        auto applied = applyUserUpdate(*update, fields);
        if (!applied) {
          refusal = applied.error();
          return false;
        }
        changes = std::move(*applied);
        return changes.any();
      },
      [&](database::UsersLookup& others, const database::EditableUser& stored,
          const database::EditableUser& edited) {
        return searchRefusal(others, username, stored, edited, settings->Search);
      });
  if (!edited) return refuse(platform::Error(concat("Database error: ", edited.error().message())));
  if (!*edited) return refuse(userNotFound());
  if ((*edited)->refusal) refusal = platform::Error(*(*edited)->refusal);
  if (refusal) return refuse(platform::Error(refusal->message(), platform::ErrorKind::invalid));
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
