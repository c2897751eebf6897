#pragma once

#include <string>

namespace quorvane::authelia {

// A user of the users file that Authelia would refuse when it loads the
// file, and why (users/load_rules finds them, the sync reports them).
struct RefusedUser {
  std::string username;  // empty for the file as a whole
  std::string reason;
  bool operator==(const RefusedUser&) const = default;
};

}  // namespace quorvane::authelia
