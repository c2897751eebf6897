#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/users.hpp"
#include "platform/result.hpp"

namespace quorvane::users {

// A change to one user (the members of a PATCH body); what is absent stays.
struct UserUpdate {
  std::optional<std::string> displayName;
  std::optional<std::string> email;
  std::optional<std::vector<std::string>> groups;  // the new list, each name once
  std::vector<std::string> addGroups;              // each name once
  std::vector<std::string> removeGroups;
  std::optional<bool> disabled;
  // The whole new set of attributes as canonical JSON; "" when {} clears them.
  std::optional<std::string> attributes;
  // The new expiry (users::readExpiry's text); "" when null clears it.
  std::optional<std::string> expiresAt = std::nullopt;
};

// What an update changed.
struct UpdateChanges {
  std::vector<std::string_view>
      members;  // of display_name, email, groups, attributes, expires_at; in that order
  std::optional<bool> disabled;  // the new value, when it changed

  bool any() const { return !members.empty() || disabled.has_value(); }
};

// Applies an update to a user's stored fields: new groups go at the end of
// the list in the order given, removed ones go wherever they are; the group
// list text is rewritten only when the groups the API shows change. Enabling
// a disabled user clears its expiry unless the update gives one. An error
// when the result would break a rule (too many groups).
platform::Result<UpdateChanges> applyUserUpdate(const UserUpdate& update,
                                                database::EditableUser& fields);

}  // namespace quorvane::users
