#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/group_names.hpp"
#include "api/user_rules.hpp"
#include "platform/result.hpp"

namespace quorvane::api {

// What one bulk creation may ask for. A body larger than kMaxBulkBodyBytes
// is refused (413) before it is read: 1000 users of 4 KiB of JSON each, far
// more than generous names, addresses and group lists need.
constexpr std::size_t kMaxUsersPerRequest = 1000;
constexpr std::size_t kMaxBulkBodyBytes = std::size_t{4} << 20;

// One user asked for in a bulk creation request.
struct UserCreate {
  std::string Username;
  std::string DisplayName;
  std::string Email;
  GroupNames Groups;
  // The "attributes" member as given (none when absent or null), checked
  // with the user's other fields; of a larger one nothing is kept.
  std::optional<boost::json::value> Attributes = std::nullopt;
  bool AttributesTooLarge = false;
};

// How many JSON values (members and items) of attributes one bulk request
// keeps in all: a typical user's attributes hold about twenty, and a JSON
// value held costs several times the bytes it takes in the body.
constexpr std::size_t kMaxAttributeValuesPerRequest = kMaxUsersPerRequest * 64;

struct BulkUserRequest {
  std::vector<UserCreate> Users;
};

// The rules one requested user must meet, checked in order: username,
// display name and e-mail address non-empty, the names at most kMaxTextBytes,
// the address one isEmailAddress accepts, at most kMaxGroupsPerUser groups of at most
// kMaxTextBytes each, every group name one checkGroupName accepts.
platform::Status validateUserCreate(const UserCreate& user);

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
// kMaxAttributeValues values, and no more than kMaxAttributeValuesPerRequest
// in all; past that the user is marked AttributesTooLarge.
platform::Result<BulkUserRequest> decodeBulkUserRequest(std::string_view body,
                                                        std::size_t maxUsers = kMaxUsersPerRequest,
                                                        std::size_t maxGroups = kMaxGroupsPerUser,
                                                        std::size_t maxText = kMaxTextBytes);

}  // namespace quorvane::api
