#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::api {

// The rules for what a user may hold, shared by every route that creates or
// changes users. Each check answers with the text that follows
// "validation failed: " in a bulk status or the member's name in a 400.

// The longest text a user may hold in any field.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
// The most groups one user may have: every sync writes each of them.
inline constexpr std::size_t kMaxGroupsPerUser = 1000;

// Not empty and at most kMaxTextBytes: "display_name is required", "display_name is too long".
platform::Status checkDisplayName(std::string_view displayName);

// A single address local@domain, as it goes into an SMTP RCPT command and a
// log line: a dot-atom local part (letters, digits and !#$%&'*+-/=?^_`{|}~,
// non-ASCII UTF-8 allowed) and a domain of dot-separated labels of letters,
// digits and hyphens (non-ASCII allowed), no blanks, controls, angle brackets
// or quotes, at most 254 bytes. "email is required", "invalid email format".
platform::Status checkEmail(std::string_view email);

// A group name the group list text can hold as exactly itself: not empty, no
// ',', '"', '[' or ']', no control character, no leading or trailing blank,
// at most kMaxTextBytes. "invalid group name "..."" (the name quoted and cut
// short when long).
platform::Status checkGroupName(std::string_view group);

// A text from a request as an error message repeats it: quoted with its
// control characters escaped, cut after 64 bytes.
std::string quotedForMessage(std::string_view text);

}  // namespace quorvane::api
