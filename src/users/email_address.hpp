#pragma once

#include <string_view>

namespace quorvane::users {

// True when the text is one e-mail address as RFC 5322 writes an addr-spec,
// the way mail servers take it in MAIL FROM and RCPT TO: a dot-atom local part
// (at most 64 bytes), "@", and a domain of dot-separated labels (letters,
// digits, inner hyphens; at most 63 bytes each) or an address literal in
// brackets; at most 254 bytes in all. UTF-8 letters are allowed (RFC 6531);
// quoted local parts, blanks, control characters, angle brackets and a second
// "@" are not. So nothing in it can end the line it is logged on or add
// parameters to the command it is sent in.
bool isEmailAddress(std::string_view text);

}  // namespace quorvane::users
