/*
 * Answers whether a name or address is taken, counting both the stored users and those added to a
 * batch so far. Each query asks the wrapped OtherUsers first and then scans the pending list
 * through orPending. A caller adds a user only after deciding it, or the user would be found in
 * its own check unless excepted.
 */
#include "users/pending_users.hpp"

#include <algorithm>

#include "platform/letter_case.hpp"

namespace quorvane::users {

void PendingUsers::add(std::string_view username, std::string_view email) {
  std::string lowered = email.empty() ? std::string() : platform::goLower(email);
  std::string emailKey = lowered.empty() ? std::string() : platform::foldKey(lowered);
  // The keys are computed once here, as each later query compares them with every pending user.
  pending_.push_back({std::string(username), platform::foldKey(platform::goLower(username)),
                      std::move(lowered), std::move(emailKey)});
}

template <typename Matches>
platform::Result<bool> PendingUsers::orPending(platform::Result<bool> stored,
                                               std::string_view except, Matches matches) const {
  // A database error or a stored match is final; only a clean "no" leads to the pending users.
  if (!stored || *stored) return stored;
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Pending& user) { return user.username != except && matches(user); });
}

platform::Result<bool> PendingUsers::named(std::string_view username, std::string_view except) {
  return orPending(stored_.named(username, except), except,
                   [&](const Pending& user) { return user.username == username; });
}

platform::Result<bool> PendingUsers::emailWithSearchKey(std::string_view key,
                                                        std::string_view except) {
  return orPending(stored_.emailWithSearchKey(key, except), except, [&](const Pending& user) {
    // Users without an address have an empty key, which must not match an empty key asked for.
    return !user.loweredEmail.empty() && user.emailKey == key;
  });
}

platform::Result<bool> PendingUsers::emailLoweredTo(std::string_view lowered,
                                                    std::string_view except) {
  return orPending(stored_.emailLoweredTo(lowered, except), except, [&](const Pending& user) {
    return !user.loweredEmail.empty() && user.loweredEmail == lowered;
  });
}

platform::Result<bool> PendingUsers::usernameWithSearchKey(std::string_view key,
                                                           std::string_view except) {
  return orPending(stored_.usernameWithSearchKey(key, except), except,
                   [&](const Pending& user) { return user.usernameKey == key; });
}

}  // namespace quorvane::users
