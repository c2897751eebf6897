#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "database/users.hpp"
#include "platform/result.hpp"

namespace quorvane::api {

// An update names a few texts and at most a few thousand group names; a body
// larger than this is refused (413) before it is read.
inline constexpr std::size_t kMaxUpdateBodyBytes = 1024 * 1024;

// The members of a PATCH /api/users/{username} body; what is absent stays.
struct UserUpdate {
  std::optional<std::string> displayName;
  std::optional<std::string> email;
  std::optional<std::vector<std::string>> groups;  // the new list, each name once
  std::vector<std::string> addGroups;              // each name once
  std::vector<std::string> removeGroups;
  std::optional<bool> disabled;
  // The whole new set of attributes as canonical JSON; "" when {} clears them.
  std::optional<std::string> attributes;
};

// Decodes and checks a PATCH body: one JSON object of valid UTF-8, nesting
// no deeper than an array in it, nothing after it; members named exactly
// display_name, email, groups, add_groups, remove_groups, disabled,
// attributes, each of its kind (null is refused), the texts and group names
// by the rules of user_rules.hpp (names to remove only need to be texts), the
// attributes by attribute_rules.hpp against the declared extra ones; not groups with
// add_groups or remove_groups, no name both added and removed, not empty.
// A member given twice counts with its last value. Errors are the message of
// the 400 answer and name the member.
platform::Result<UserUpdate> decodeUserUpdate(
    std::string_view body, const config::ExtraAttributeDeclarations& extraAttributes = {});

// What an update changed.
struct UpdateChanges {
  std::vector<std::string_view>
      members;                   // of display_name, email, groups, attributes; in that order
  std::optional<bool> disabled;  // the new value, when it changed

  bool any() const { return !members.empty() || disabled.has_value(); }
};

// Applies an update to a user's stored fields: new groups go at the end of
// the list in the order given, removed ones go wherever they are; the group
// list text is rewritten only when the groups the API shows change. An error
// when the result would break a rule (too many groups).
platform::Result<UpdateChanges> applyUserUpdate(const UserUpdate& update,
                                                database::EditableUser& fields);

}  // namespace quorvane::api
