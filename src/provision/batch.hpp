#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "users/new_user.hpp"

namespace quorvane::provision {

using users::UserCreate;
using users::UserOutcome;

struct BatchCallbacks {
  // Runs one user through every step; called on any of the batch's threads.
  std::function<UserOutcome(const UserCreate&)> createOne;
  // Optional: after each user, with its outcome; called on the same threads.
  std::function<void(const UserOutcome&)> onDone;
  // Optional: asked before each user; once it answers true no further user starts.
  std::function<bool()> stopRequested;
  // Optional: what decides a user's outcome besides the username (the keys
  // Authelia's search settings compare names and addresses by); users that
  // share a username or any such key run one after the other in list order.
  std::function<std::vector<std::string>(const UserCreate&)> keysOf;
};

// Runs a batch on up to `workers` threads (the calling one among them) with
// the outcome the list's order gives when run one user after the other. Users
// of the same username (or of a shared key, see keysOf) run one after the
// other in list order, so a repeated name is decided after its earlier
// occurrence ("user already exists" once that one was created); other users
// touch different rows, so they may run at once. Each thread takes the next
// group in the order of first occurrence. Returns the outcomes in list order; a user never started
// (the batch was stopped) has none.
std::vector<std::optional<UserOutcome>> runBatch(const std::vector<UserCreate>& users,
                                                 std::size_t workers,
                                                 const BatchCallbacks& callbacks);

}  // namespace quorvane::provision
