/*
 * Searches the Accept fields for a range that names the wanted type and does not refuse it. A
 * refused range does not end the search, so a later one can still match.
 */
#include "http/accept.hpp"

#include <boost/beast/core/string.hpp>

#include "platform/text.hpp"

namespace quorvane::http {
namespace {

// A range's parameters refuse the type when they weigh it 0 ("q=0", "q=0.000").
bool weighsNothing(std::string_view parameters) {
  for (const auto parameter : platform::splitText(parameters, ';')) {
    const auto trimmed = trimOptionalWhitespace(parameter);
    if (trimmed.size() < 2 || (trimmed[0] != 'q' && trimmed[0] != 'Q') || trimmed[1] != '=') {
      continue;
    }
    // The first q parameter decides. "0.000" holds only zeros and dots and refuses; "0.5" does
    // not, nor does an empty weight.
    const auto weight = trimmed.substr(2);
    return !weight.empty() && weight.find_first_not_of("0.") == std::string_view::npos;
  }
  return false;
}

}  // namespace

bool acceptsMediaType(const Headers& headers, std::string_view type) {
  for (const auto value : headers.getAll("Accept")) {
    for (const auto range : platform::splitText(value, ',')) {
      const auto semicolon = range.find(';');
      const auto media = trimOptionalWhitespace(range.substr(0, semicolon));
      if (!boost::beast::iequals(media, type)) continue;
      if (semicolon == std::string_view::npos || !weighsNothing(range.substr(semicolon + 1))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace quorvane::http
