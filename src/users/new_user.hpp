#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "users/group_names.hpp"

namespace quorvane::users {

// The most users one batch creates.
inline constexpr std::size_t kMaxUsersPerRequest = 1000;

// How many JSON values (members and items) of attributes one batch keeps in
// all: a typical user's attributes hold about twenty, and a JSON value held
// costs several times the bytes it takes in the body.
inline constexpr std::size_t kMaxAttributeValuesPerRequest = kMaxUsersPerRequest * 64;

// The status of a user whose name is taken.
inline constexpr std::string_view kUserExists = "user already exists";

// One user asked for in a bulk creation.
struct UserCreate {
  std::string Username;
  std::string DisplayName;
  std::string Email;
  GroupNames Groups;
  // The "attributes" member as given (none when absent or null), checked
  // with the user's other fields; of a larger one nothing is kept.
  std::optional<boost::json::value> Attributes = std::nullopt;
  bool AttributesTooLarge = false;
  // The "expires_at" member as given (none when absent or null), checked
  // with the user's other fields (users::readExpiry).
  std::optional<std::string> ExpiresAt = std::nullopt;
  // "reuse": true: the username may be one deleted lately (its OpenID
  // Connect subject and anything else Authelia keeps under it carry over).
  bool Reuse = false;
};

// What became of one requested user: its status text (the bulk answer's
// "status") and, when it was created, its placeholder password.
struct UserOutcome {
  std::string status;
  std::string placeholderPassword;
  // The kind of a refusal: invalid (a rule), conflict (a taken name, whether
  // the existence test or the primary key found it), busy (a locked
  // database) or internal.
  platform::ErrorKind kind = platform::ErrorKind::internal;
  // Dry runs only: the day (YYYY-MM-DD) the username was deleted before, if
  // it was, so that a page can ask before re-using it.
  std::string deletedOn = {};

  bool created() const { return !placeholderPassword.empty(); }
  // The refusal as routes other than the bulk one answer it: the status, but
  // "user already exists" for any taken name. The bulk route keeps the
  // status, "database insert failed: ..." for the loser of a race included.
  platform::Error refusal() const {
    if (kind == platform::ErrorKind::conflict)
      return platform::Error(std::string(kUserExists), kind);
    return platform::Error(status, kind);
  }
};

}  // namespace quorvane::users
