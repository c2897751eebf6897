#pragma once

#include <cstddef>
#include <string_view>

#include "platform/result.hpp"
#include "provision/user_actions.hpp"

namespace quorvane::api {

// 1000 usernames and a few group names; a body larger than this is refused
// (413) before it is read.
inline constexpr std::size_t kMaxActionsBodyBytes = std::size_t{4} << 20;

// Decodes POST /api/users/actions: one JSON object of valid UTF-8, nothing
// after it, with "action" (disable, enable, delete, add_groups,
// remove_groups, reset_password), "usernames" (readUsernames: at most 1000)
// and, for add_groups and remove_groups only, "groups" (a non-empty array of
// names: added ones by the group name rules, each kept once). Errors are the
// 400 answer's message and name the member.
platform::Result<provision::ActionRequest> decodeActionRequest(std::string_view body);

}  // namespace quorvane::api
