#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "users/new_user.hpp"
#include "users/user_rules.hpp"

namespace quorvane::api {

// What one bulk creation may ask for. A body larger than kMaxBulkBodyBytes
// is refused (413) before it is read: 1000 users of 4 KiB of JSON each, far
// more than generous names, addresses and group lists need.
using users::kMaxAttributeValuesPerRequest;
using users::kMaxUsersPerRequest;
using users::UserCreate;
constexpr std::size_t kMaxBulkBodyBytes = std::size_t{4} << 20;

struct BulkUserRequest {
  std::vector<UserCreate> Users;
};

// Decodes a bulk creation body: only the first JSON value counts (anything
// after it is ignored); member names match exactly or else without regard to
// case; unknown members are ignored; null leaves a member empty; a value of
// the wrong kind fails the whole request (a syntax error anywhere in the
// value wins over it); invalid UTF-8 inside strings becomes U+FFFD. An empty
// body fails with "EOF". The request is built while the body is read: of a
// longer list it keeps maxUsers + 1 users, and maxGroups + 1 groups per
// user, and of a longer text its first maxText + 1 bytes, enough to refuse
// them, so that its memory never follows the body's size (a refused text is
// echoed cut there). A user's "attributes" is kept as a JSON value of at most
// users::kMaxAttributeValues values, and no more than kMaxAttributeValuesPerRequest
// in all; past that the user is marked AttributesTooLarge.
platform::Result<BulkUserRequest> decodeBulkUserRequest(
    std::string_view body, std::size_t maxUsers = kMaxUsersPerRequest,
    std::size_t maxGroups = users::kMaxGroupsPerUser, std::size_t maxText = users::kMaxTextBytes);

}  // namespace quorvane::api
