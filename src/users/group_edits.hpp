#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::users {

// What the changes of a group do to one user's group list text (as stored):
// the new text, or none when the groups the API shows stay the same.

// The group renamed where it stands; when the user already has the new name,
// the old one goes and the new one keeps its place (a merge).
std::optional<std::string> renamedInGroupList(std::string_view groups, std::string_view from,
                                              std::string_view to);

// The group added at the end; an error (invalid) when the user would have
// more than kMaxGroupsPerUser groups.
platform::Result<std::optional<std::string>> addedToGroupList(std::string_view groups,
                                                              std::string_view group);

// Every mention of the group removed.
std::optional<std::string> removedFromGroupList(std::string_view groups, std::string_view group);

}  // namespace quorvane::users
