#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorvane::api {

// A rename names one group; a members request at most kMaxUsersPerRequest
// usernames of at most users::kMaxTextBytes each would fit in far less than
// this, which a body must not pass (413).
inline constexpr std::size_t kMaxGroupBodyBytes = std::size_t{1} << 20;

// PATCH /api/groups/{name}: {"name": "new", "merge": false}.
struct GroupRename {
  std::string name;
  bool merge = false;
};

// Decodes a rename: one JSON object of valid UTF-8, nothing after it, with
// "name" (a string the group name rules accept) and an optional boolean
// "merge"; any other member is refused. Errors are the 400 answer's message.
platform::Result<GroupRename> decodeGroupRename(std::string_view body);

// The member "usernames" of a request: an array of non-empty strings, not
// empty, at most users::kMaxUsersPerRequest (each kept once, in order).
// Errors are the 400 answer's message. Shared by the group members route and
// the actions on many users.
platform::Result<std::vector<std::string>> readUsernames(const boost::json::value& value);

// POST /api/groups/{name}/members: {"usernames": [...]} (readUsernames).
platform::Result<std::vector<std::string>> decodeGroupMembers(std::string_view body);

}  // namespace quorvane::api
