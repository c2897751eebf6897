/*
 * Works out what one user's stored group list becomes when a group is renamed, added or removed.
 * Adding and removing go through applyUserUpdate, so they follow the rules of a user update;
 * renaming edits the list itself to keep the order.
 */
#include "users/group_edits.hpp"

#include <algorithm>
#include <vector>

#include "database/group_list.hpp"
#include "users/user_update.hpp"

namespace quorvane::users {
namespace {

// The groups after an update that adds or removes names (applyUserUpdate's
// own rules), none when the list stays.
platform::Result<std::optional<std::string>> updatedGroupList(std::string_view groups,
                                                              const UserUpdate& update) {
  // Only the groups are filled in, as the update touches nothing else; applyUserUpdate edits them
  // in place.
  database::EditableUser fields;
  fields.groups = std::string(groups);
  auto changes = applyUserUpdate(update, fields);
  if (!changes) return changes.error();
  if (!changes->any()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(fields.groups));
}

}  // namespace

std::optional<std::string> renamedInGroupList(std::string_view groups, std::string_view from,
                                              std::string_view to) {
  const auto current = database::readGroupListViews(groups);
  if (from == to || std::find(current.begin(), current.end(), from) == current.end()) {
    return std::nullopt;
  }
  // Decides between replacing and merging: renaming a to c turns a, b into c, b, but a, b, c into
  // b, c.
  const bool hadNewName = std::find(current.begin(), current.end(), to) != current.end();
  std::vector<std::string> renamed;
  renamed.reserve(current.size());
  for (const auto name : current) {
    if (name == from) {
      if (!hadNewName) renamed.emplace_back(to);
    } else {
      renamed.emplace_back(name);
    }
  }
  // Several mentions of the old name become one of the new.
  if (!hadNewName) {
    // The old name was found above, so first is a real position and std::next is valid. Renaming a
    // to c in a, b, a gives c, b, c and then c, b.
    const auto first = std::find(renamed.begin(), renamed.end(), to);
    renamed.erase(std::remove(std::next(first), renamed.end(), std::string(to)), renamed.end());
  }
  return database::writeGroupList(renamed);
}

platform::Result<std::optional<std::string>> addedToGroupList(std::string_view groups,
                                                              std::string_view group) {
  UserUpdate update;
  update.addGroups.emplace_back(group);
  return updatedGroupList(groups, update);
}

std::optional<std::string> removedFromGroupList(std::string_view groups, std::string_view group) {
  UserUpdate update;
  update.removeGroups.emplace_back(group);
  auto removed = updatedGroupList(groups, update);
  // A refused update comes back as none, just like an unchanged list.
  return removed ? std::move(*removed) : std::nullopt;
}

}  // namespace quorvane::users
