#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/audit.hpp"
#include "database/handle.hpp"

namespace quorvane::database {

// A change of the group lists of many users, written in one BEGIN IMMEDIATE
// transaction with the audit row of each user it changed: all of it or none.
struct GroupListChange {
  // The users it reads: the members of this group (as readGroupList reads
  // their lists) when set, otherwise the users named in `usernames`.
  std::optional<std::string_view> membersOf;
  std::vector<std::string> usernames;
  // A group no user may have yet (a rename that does not merge): when one
  // does, and the change found users to read, nothing is written and
  // GroupListOutcome::taken is true (selected stays empty).
  std::optional<std::string_view> unused;
  // A user's new group list text from the stored one; none leaves the user
  // as it is; an error stops the change (nothing written).
  std::function<Result<std::optional<std::string>>(std::string_view username,
                                                   std::string_view groups)>
      edit;
  // The audit row of a changed user (its username, success and changes
  // filled in).
  AuditEntry audit;
  // The audit row's changes from a user's old and new group list texts.
  std::function<std::string(std::string_view before, std::string_view after)> changes;
};

struct GroupListOutcome {
  bool taken = false;                 // GroupListChange::unused has members
  std::vector<std::string> unknown;   // named users that do not exist (nothing written)
  std::vector<std::string> selected;  // the users read, in the order read
  std::vector<std::string> changed;   // the users written
};

// Runs the change. Named users are looked up first: when one is missing,
// nothing is written and the outcome lists the missing ones. The UPDATEs
// fire the users triggers (updated_at, sync_logs).
Result<GroupListOutcome> changeGroupLists(Handle& db, const GroupListChange& change);

}  // namespace quorvane::database
