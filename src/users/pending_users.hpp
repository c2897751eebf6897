#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/users.hpp"

namespace quorvane::users {

// The users of the table and those a batch would have created before the
// current one, as OtherUsers: a dry run decides each user as the real run
// would, after the users listed before it.
class PendingUsers final : public database::OtherUsers {
 public:
  explicit PendingUsers(database::OtherUsers& stored) : stored_(stored) {}

  // One more user the batch would create.
  void add(std::string_view username, std::string_view email);

  platform::Result<bool> named(std::string_view username, std::string_view except) override;
  platform::Result<bool> emailWithSearchKey(std::string_view key, std::string_view except) override;
  platform::Result<bool> emailLoweredTo(std::string_view lowered, std::string_view except) override;
  platform::Result<bool> usernameWithSearchKey(std::string_view key,
                                               std::string_view except) override;

 private:
  struct Pending {
    std::string username;
    std::string usernameKey;
    std::string loweredEmail;  // empty without an address
    std::string emailKey;
  };
  template <typename Matches>
  platform::Result<bool> orPending(platform::Result<bool> stored, std::string_view except,
                                   Matches matches) const;

  database::OtherUsers& stored_;
  std::vector<Pending> pending_;
};

}  // namespace quorvane::users
