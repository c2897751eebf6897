#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

namespace detail {
inline void appendPart(std::string& out, std::string_view part) { out.append(part); }
inline void appendPart(std::string& out, char part) { out.push_back(part); }
template <std::integral Number>
requires(!std::same_as<Number, char> &&
         !std::same_as<Number, bool>) void appendPart(std::string& out, Number part) {
  out.append(std::to_string(part));
}
}  // namespace detail

// Joins texts and integers into one text; the project's stand-in for a format call.
template <typename... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (detail::appendPart(out, parts), ...);
  return out;
}

// A true/false word as a command-line flag or a stored boolean spells it:
// "1", "t", "T", "TRUE", "true", "True" or "0", "f", "F", "FALSE", "false",
// "False"; none for any other text. (YAML's words are yaml_fields' and the
// users file reader's.)
std::optional<bool> parseBool(std::string_view text);

// The platform's reason for an errno value, in the lower-case form used in
// messages ("no such file or directory").
std::string errnoText(int errnoValue);

// "open PATH: reason", the shape of every file-system error message.
std::string pathErrorText(std::string_view operation, std::string_view path, int errnoValue);

// Go-style %q quoting: double quotes with backslash escapes.
std::string quoted(std::string_view text);

// The pieces between the separators, empty ones included: "a--b" split at
// '-' gives "a", "", "b"; "" gives one empty piece.
std::vector<std::string_view> splitText(std::string_view text, char separator);

// The text with its control characters written as escapes: \n, \r and \xNN
// for the C0 controls but the tab, \x7f for DEL, \u0085 and the like for the
// C1 controls; everything else (backslashes too) unchanged. A value from
// outside can then never end the log line it stands in, nor steer a terminal.
std::string escapeControls(std::string_view text);

// Escapes & < > " ' so a text can stand in HTML content and attribute values.
std::string htmlEscape(std::string_view text);

}  // namespace quorvane::platform
