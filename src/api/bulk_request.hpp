#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorvane::api {

// One user asked for in a bulk creation request.
struct UserCreate {
  std::string Username;
  std::string DisplayName;
  std::string Email;
  std::vector<std::string> Groups;
};

struct BulkUserRequest {
  std::vector<UserCreate> Users;
};

// The rules one requested user must meet, checked in order: username,
// display name and e-mail address non-empty, the address holding an "@".
platform::Status validateUserCreate(const UserCreate& user);

// Decodes a bulk creation body: only the first JSON value counts (anything
// after it is ignored); member names match exactly or else without regard to
// case; unknown members are ignored; null leaves a member empty; a value of
// the wrong kind fails the whole request; invalid UTF-8 inside strings
// becomes U+FFFD. An empty body fails with "EOF".
platform::Result<BulkUserRequest> decodeBulkUserRequest(std::string_view body);

}  // namespace quorvane::api
