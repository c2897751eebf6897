// The changes of a group on all its members at once.

#include "platform/text.hpp"
#include "users/audit_changes.hpp"
#include "users/group_edits.hpp"
#include "users/user_rules.hpp"
#include "users/users_service.hpp"

namespace quorvane::users {
namespace {

using platform::concat;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

// An answer naming unknown users lists this much of them.
constexpr std::size_t kMaxListedUnknownBytes = 512;

Error groupNotFound() { return Error("Group not found", ErrorKind::notFound); }

// Audit rows say which group went where, in the words of a changed member.
std::string renamedDetail(std::string_view from, std::string_view to) {
  return concat("groups: renamed ", quotedForMessage(from), " to ", quotedForMessage(to));
}

std::string addedDetail(std::string_view group) {
  return concat("groups: added ", quotedForMessage(group));
}

// Used both for deleting a group and for removing one member, so the audit rows of the two read
// alike.
std::string removedDetail(std::string_view group) {
  return concat("groups: removed ", quotedForMessage(group));
}

}  // namespace

// The shared path of the four operations below: it runs the edit over the selected users' lists,
// sorts out errors and asks for a sync. The change is taken by value, so setting its changes
// member leaves the caller's copy alone.
Result<database::GroupListOutcome> UsersService::changeGroups(
    database::GroupListChange change) const {
  change.changes = groupListChanges;
  auto outcome = database::changeGroupLists(*db_, change);
  if (!outcome) {
    // A refusal of an edit keeps its own words; a failure of the database is one.
    if (outcome.error().kind() == ErrorKind::invalid) return outcome.error();
    // Anything but an invalid edit gets the database prefix, so an edit that wants its own message
    // shown must fail with ErrorKind::invalid.
    return platform::wrap("Database error", outcome.error());
  }
  // Users can be selected without their lists changing; only a real change asks for a sync.
  if (!outcome->changed.empty()) requestSync();
  return outcome;
}

Result<Group> UsersService::renameGroup(std::string_view name, std::string_view newName, bool merge,
                                        std::string_view actor) const {
  const std::string detail = renamedDetail(name, newName);
  // The audit row gets the detail before the message, while the caller gets the refusal as it was,
  // kind included.
  const auto refuse = [&](const Error& refusal) -> Result<Group> {
    recordRefusal(actor, "update", "", Error(concat(detail, ": ", refusal.message())));
    return refusal;
  };
  // The same name on both sides changes nothing, so this is answered as a plain lookup, before any
  // change or refusal could be recorded.
  if (name == newName) return group(name);
  database::GroupListChange change;
  change.membersOf = name;
  // Without merge, the new name goes along as one that must not be in use, and the outcome's taken
  // reports a clash. With merge it is left out, and renamedInGroupList folds the two names into
  // one for users who have both.
  if (!merge) change.unused = newName;
  change.edit = [&](std::string_view, std::string_view groups) {
    return Result<std::optional<std::string>>(renamedInGroupList(groups, name, newName));
  };
  change.audit = {actor, "update", "", true, detail};
  auto outcome = changeGroups(change);
  if (!outcome) return refuse(outcome.error());
  // Tested before the empty selection, so a clash is answered as a conflict even when the old
  // group has no members.
  if (outcome->taken) {
    return refuse(Error(concat("Group ", quotedForMessage(newName),
                               " already exists: send \"merge\": true to merge the two groups"),
                        ErrorKind::conflict));
  }
  // A group is known by its members' lists, so selecting nobody means there is no such group.
  if (outcome->selected.empty()) return refuse(groupNotFound());
  return group(newName);
}

Result<std::size_t> UsersService::deleteGroup(std::string_view name, std::string_view actor) const {
  const std::string detail = removedDetail(name);
  database::GroupListChange change;
  change.membersOf = name;
  change.edit = [&](std::string_view, std::string_view groups) {
    return Result<std::optional<std::string>>(removedFromGroupList(groups, name));
  };
  change.audit = {actor, "update", "", true, detail};
  auto outcome = changeGroups(change);
  const auto refuse = [&](const Error& refusal) -> Result<std::size_t> {
    recordRefusal(actor, "update", "", Error(concat(detail, ": ", refusal.message())));
    return refusal;
  };
  if (!outcome) return refuse(outcome.error());
  if (outcome->selected.empty()) return refuse(groupNotFound());
  // Counts the users whose list changed, not those selected.
  return outcome->changed.size();
}

// Users who already have the group are no error: their list stays as it is, and the answer is the
// group either way.
Result<Group> UsersService::addGroupMembers(std::string_view name,
                                            const std::vector<std::string>& usernames,
                                            std::string_view actor) const {
  const std::string detail = addedDetail(name);
  const auto refuse = [&](const Error& refusal) -> Result<Group> {
    recordRefusal(actor, "update", "", Error(concat(detail, ": ", refusal.message())));
    return refusal;
  };
  if (auto valid = checkGroupName(name); !valid) {
    // Only the message of the name check is kept; the kind is set to invalid whatever it was.
    return refuse(Error(valid.error().message(), ErrorKind::invalid));
  }
  database::GroupListChange change;
  change.usernames = usernames;
  change.edit = [&](std::string_view username,
                    std::string_view groups) -> Result<std::optional<std::string>> {
    // The error is rewritten to name the user, since one request can cover many. Its kind must
    // stay invalid, or changeGroups would report it as a database error.
    auto added = addedToGroupList(groups, name);
    if (!added) {
      return Error(concat("User ", quotedForMessage(username), " would have more than ",
                          kMaxGroupsPerUser, " groups"),
                   ErrorKind::invalid);
    }
    return added;
  };
  change.audit = {actor, "update", "", true, detail};
  auto outcome = changeGroups(change);
  if (!outcome) return refuse(outcome.error());
  if (!outcome->unknown.empty()) {
    std::string names;
    for (const auto& unknown : outcome->unknown) {
      if (!names.empty()) names += ", ";
      names += quotedForMessage(unknown);
      // The length is tested after a name is appended, so the name that crosses 512 bytes is still
      // written whole before the list is cut short.
      if (names.size() > kMaxListedUnknownBytes) {
        names += ", ...";
        break;
      }
    }
    return refuse(Error(concat("User not found: ", names), ErrorKind::notFound));
  }
  return group(name);
}

// Unlike addGroupMembers, this refuses a request that changes nothing, and its refusals are
// recorded under the username, as just one user is concerned.
platform::Status UsersService::removeGroupMember(std::string_view name, std::string_view username,
                                                 std::string_view actor) const {
  const std::string detail = removedDetail(name);
  const auto refuse = [&](const Error& refusal) -> platform::Status {
    recordRefusal(actor, "update", username, Error(concat(detail, ": ", refusal.message())));
    return refusal;
  };
  // An empty username is refused before the database is asked, and that refusal is recorded as
  // well.
  if (username.empty()) return refuse(usernameRequired());
  database::GroupListChange change;
  change.usernames.emplace_back(username);
  change.edit = [&](std::string_view, std::string_view groups) {
    return Result<std::optional<std::string>>(removedFromGroupList(groups, name));
  };
  change.audit = {actor, "update", "", true, detail};
  auto outcome = changeGroups(change);
  if (!outcome) return refuse(outcome.error());
  if (!outcome->unknown.empty()) return refuse(userNotFound());
  // The user exists, as the unknown ones were answered above, so an unchanged list means the group
  // wasn't in it.
  if (outcome->changed.empty()) {
    return refuse(Error("User is not a member of the group", ErrorKind::notFound));
  }
  return platform::success();
}

}  // namespace quorvane::users
