/*
 * Works an update into a user's fields in place and reports what really changed. Present members
 * are compared with the stored value first, so sending the same value again counts as no change
 * and UsersService::change then writes nothing.
 */
#include "users/user_update.hpp"

#include <algorithm>

#include "database/group_list.hpp"
#include "platform/text.hpp"
#include "users/user_rules.hpp"

namespace quorvane::users {
namespace {

using platform::concat;
using platform::Error;
using platform::Result;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// On an error the fields may already hold a new name or address, so the caller must discard them.
Result<UpdateChanges> applyUserUpdate(const UserUpdate& update, database::EditableUser& fields) {
  UpdateChanges changes;
  if (update.displayName && *update.displayName != fields.displayName) {
    fields.displayName = *update.displayName;
    changes.members.push_back("display_name");
  }
  if (update.email && *update.email != fields.email) {
    fields.email = *update.email;
    changes.members.push_back("email");
  }

  const std::vector<std::string> current = database::readGroupList(fields.groups);
  std::vector<std::string> groups;
  // A full list wins: addGroups and removeGroups are then ignored.
  if (update.groups) {
    groups = *update.groups;
  } else {
    // Removal comes before addition, so a name in both lists moves to the end: a, b with a removed
    // and added gives b, a.
    for (const auto& group : current) {
      if (!contains(update.removeGroups, group)) groups.push_back(group);
    }
    for (const auto& group : update.addGroups) {
      if (!contains(groups, group)) groups.push_back(group);
    }
  }
  // A user already above the limit may keep or shrink the list: 1200 to 1100 passes, 1200 to 1201
  // does not.
  if (groups.size() > kMaxGroupsPerUser && groups.size() > current.size()) {
    return Error(concat("Invalid member \"", update.groups ? "groups" : "add_groups",
                        "\": the user would have more than ", kMaxGroupsPerUser, " groups"),
                 platform::ErrorKind::invalid);
  }
  if (groups != current) {
    fields.groups = database::writeGroupList(groups);
    changes.members.push_back("groups");
  }

  if (update.attributes && *update.attributes != fields.attributes) {
    fields.attributes = *update.attributes;
    changes.members.push_back("attributes");
  }

  // Needs the old disabled flag, so it must run before the flag is overwritten below.
  const bool enabling = update.disabled && !*update.disabled && fields.disabled;
  const std::string expiresAt = update.expiresAt ? *update.expiresAt
                                : enabling       ? std::string()
                                                 : fields.expiresAt;
  if (expiresAt != fields.expiresAt) {
    fields.expiresAt = expiresAt;
    changes.members.push_back("expires_at");
  }

  if (update.disabled && *update.disabled != fields.disabled) {
    fields.disabled = *update.disabled;
    changes.disabled = *update.disabled;
  }
  return changes;
}

}  // namespace quorvane::users
