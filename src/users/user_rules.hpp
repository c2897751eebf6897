#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "users/new_user.hpp"

namespace quorvane::users {

// The rules for what a user may hold, shared by every route that creates or
// changes users. Each check answers with the text that follows
// "validation failed: " in a bulk status or the member's name in a 400.

// The longest text a user may hold in any field.
inline constexpr std::size_t kMaxTextBytes = std::size_t{64} * 1024;
// The most groups one user may have: every sync writes each of them.
inline constexpr std::size_t kMaxGroupsPerUser = 1000;

// Not empty and at most kMaxTextBytes: "display_name is required",
// "display_name is too long (max 65536 bytes)".
platform::Status checkDisplayName(std::string_view displayName);

// Not empty and one address isEmailAddress accepts, so that nothing in it can
// end a log line or add to an SMTP command: "email is required", "invalid
// email format".
platform::Status checkEmail(std::string_view email);

// A group name the group list text can hold as exactly itself: its readers
// split at commas and strip brackets, quotes and blanks around each name, so
// "g,admins" would come back as the groups g and admins. Not empty, no
// control character (platform::isControlCharacter), no ',', '"', '[' or ']',
// no blank at either end, at most kMaxTextBytes. "invalid group name
// "g,admins": ..." (the name quoted and cut short when long), "a group name
// is too long (max 65536 bytes)". The web page's preview applies the same
// rule (web/js/group_name.js). Names stored before it are still read and
// removed as they are.
platform::Status checkGroupName(std::string_view group);

// The rules one requested user must meet, checked in order: username,
// display name and e-mail address non-empty, the names at most kMaxTextBytes,
// the address one isEmailAddress accepts, at most kMaxGroupsPerUser groups of
// at most kMaxTextBytes each, every group name one checkGroupName accepts.
platform::Status validateUserCreate(const UserCreate& user);

// A text from a request as an error message repeats it: quoted with its
// control characters escaped, cut after 64 bytes.
std::string quotedForMessage(std::string_view text);

}  // namespace quorvane::users
