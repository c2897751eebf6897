#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/audit.hpp"
#include "database/group_list.hpp"
#include "database/users.hpp"

// The user model as the operations give it: the stored records, which the
// users table defines (database/users.hpp).
namespace quorvane::users {

// A user as stored, everything but the digest.
using User = database::StoredUser;
// Which users a listing shows, and which page of them.
using UserFilter = database::UserFilter;
// The users of a listing, read one after the other.
using UserRows = database::UserRows;

// The audit trail's rows, and which of them a page shows.
using AuditRecord = database::AuditRecord;
using AuditQuery = database::AuditQuery;
// A username as the audit trail keeps it (cut short when long).
using database::auditUsername;

// The user's groups as the API shows them, in the order stored (views into
// the user's group list text).
inline std::vector<std::string_view> groupsOf(const User& user) {
  return database::readGroupListViews(user.groups);
}

// A group and the users that have it.
struct Group {
  std::string name;
  std::vector<std::string> members;
};

}  // namespace quorvane::users
