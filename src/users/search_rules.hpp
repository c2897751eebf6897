#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "database/users.hpp"
#include "platform/result.hpp"

// Authelia's search settings (authentication_backend.file.search) as rules
// for what users may hold. With case_insensitive, Authelia refuses a users
// file in which a username is not lower case (Go's strings.ToLower) or
// equals another user's e-mail address (strings.EqualFold); with email, one
// in which two users share an e-mail address (letter case aside) or one's
// address, lowered, is another's username. The service refuses a change that
// would make the file so, before it stores anything.
namespace quorvane::users {

// The rules on a username alone: lower case and of assigned characters
// (a newer Unicode may lower an unassigned one) when case_insensitive is on.
// "username must be lowercase: Authelia's case-insensitive search is on".
platform::Status checkUsernameForSearch(std::string_view username,
                                        const config::SearchSettings& search);

// The rule on an e-mail address alone: of assigned characters when either
// search setting is on.
platform::Status checkEmailForSearch(std::string_view email, const config::SearchSettings& search);

// What of a user is new, and so may bring a new conflict with the others.
struct SearchCandidate {
  std::string_view username;
  std::string_view email;
  bool newUsername = true;  // a created user
  bool newEmail = true;     // a created user, or an address changed
};

// Looks for the other users the candidate would conflict with: the reason
// of the first conflict, none when there is none. Only what is new is looked
// at, so a conflict the table already holds never stops another change.
// "email is already used by another user: Authelia's e-mail search is on",
// "email is another user's username: Authelia's e-mail search is on",
// "username is another user's email: Authelia's case-insensitive search is on", ...
platform::Result<std::optional<std::string>> findSearchConflict(
    database::OtherUsers& others, const SearchCandidate& candidate,
    const config::SearchSettings& search);

// Whether Authelia could take users of different names for one another
// (either search setting is on): then what decides a new user's outcome is
// not its name alone.
bool searchJoinsUsers(const config::SearchSettings& search);

// The keys under which Authelia's search settings compare a user's name and
// address: users that share one decide each other's outcome.
std::vector<std::string> searchKeysOf(std::string_view username, std::string_view email);

// The reasons' endings, which name the setting.
inline constexpr std::string_view kCaseInsensitiveOn = "Authelia's case-insensitive search is on";
inline constexpr std::string_view kEmailSearchOn = "Authelia's e-mail search is on";

}  // namespace quorvane::users
