#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A group and how many users have it.
struct GroupSummary {
  std::string name;
  std::size_t members = 0;
};

// Which groups a listing of group summaries gives.
struct GroupFilter {
  // A text the name holds, accents and letter case aside (platform::searchFold).
  std::optional<std::string> text = std::nullopt;
  // At most this many groups, after the first offset matching ones; none: all.
  std::optional<std::int64_t> limit = std::nullopt;
  std::int64_t offset = 0;
};

// One page of the groups a filter matches, and how many match in all.
struct GroupSummaryPage {
  std::vector<GroupSummary> groups;
  std::size_t total = 0;
};

}  // namespace quorvane::users
