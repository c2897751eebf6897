#pragma once

#include <string>
#include <string_view>

namespace quorvane::smtp {

inline constexpr std::string_view kWelcomeSubject = "Welcome to Authelia - Set Your Password";
inline constexpr std::string_view kPasswordResetSubject = "Your Authelia Password Was Reset";

// The welcome page for username; portalUrl empty names the portal in words.
std::string welcomeBody(std::string_view username, std::string_view portalUrl);

// The page that tells a user an administrator reset their password, then the
// welcome mail's steps to set one of their own through the portal. It holds
// no password. The username is HTML-escaped.
std::string passwordResetBody(std::string_view username, std::string_view portalUrl);

// The address for the envelope (MAIL FROM): the part in angle brackets when
// the sender is written with a display name ("Authelia <admin@example.org>",
// the form Authelia's own documentation uses), otherwise the sender unchanged.
std::string envelopeAddress(std::string_view sender);

// The whole mail: the header block, an empty line and the body, lines ending in LF.
std::string mailText(std::string_view sender, std::string_view toEmail, std::string_view body,
                     std::string_view subject = kWelcomeSubject);

// The mail as it goes after DATA: every line end (CR LF, lone LF, lone CR)
// becomes CR LF, a line that starts with a dot gets a second one (RFC 5321
// transparency), and the text ends with CR LF, ready for the ".\r\n" that ends
// the data. A lone CR counts as a line end so "\r.\r\n" cannot end the data early.
std::string dotStuffed(std::string_view text);

}  // namespace quorvane::smtp
