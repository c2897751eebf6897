#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::users {

// Why Authelia 4.39 refuses a text as a user's website, profile or picture,
// none when it takes it. Authelia reads these with Go's url.ParseRequestURI
// and wants the scheme http or https (in any letter case); the grammar here
// is that function's in Go 1.19 (percent escapes included; the query is not
// checked), and a bracketed host must also be an IPv6 address, as newer Go
// (the Go Authelia is built with) demands. The reasons read as Go's errors:
// "invalid URL escape "%g1"", "invalid URL scheme 'ftp' for profile attribute".
std::optional<std::string> profileUrlProblem(std::string_view text);

// Whether the service lets a user hold the text as a website, profile or
// picture: profileUrlProblem finds nothing, and the URL names a host, of
// letters, digits, "-", ".", "_", "~" and non-ASCII UTF-8 or an IPv6 address in
// brackets, with a port of at most five digits. Stricter than Go wherever a
// newer Go might be: nothing the service writes can depend on the version.
bool isProfileUrl(std::string_view text);

}  // namespace quorvane::users
