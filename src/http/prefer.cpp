/*
 * Looks for a preference name in the Prefer fields of a request. hasPreference picks the fields,
 * and forEachPreferenceName splits each value at its commas and hands every trimmed name to a
 * callback that compares it.
 */
#include "http/prefer.hpp"

#include <boost/beast/core/string.hpp>

namespace quorvane::http {
namespace {

// The name of each preference in one field value, commas inside quoted
// strings not counting.
template <typename Visit>
void forEachPreferenceName(std::string_view value, Visit visit) {
  bool quoted = false;
  bool escaped = false;
  std::size_t start = 0;
  // The loop runs one step past the end, where a made-up comma closes the last preference, even
  // inside an unclosed quote.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : ',';
    if (quoted) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
      // Skipping the rest also keeps a closing quote from opening a new string below.
      if (i < value.size()) continue;
    }
    if (c == '"') quoted = true;
    if (c != ',') continue;
    const std::string_view preference = value.substr(start, i - start);
    visit(trimOptionalWhitespace(preference.substr(0, preference.find_first_of("=;"))));
    start = i + 1;
  }
}

}  // namespace

bool hasPreference(const Headers& headers, std::string_view name) {
  bool found = false;
  for (const auto& field : headers.all()) {
    if (!boost::beast::iequals(field.name, "Prefer")) continue;
    forEachPreferenceName(field.value, [&](std::string_view candidate) {
      if (boost::beast::iequals(candidate, name)) found = true;
    });
  }
  return found;
}

}  // namespace quorvane::http
