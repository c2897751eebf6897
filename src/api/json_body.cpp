#include "api/json_body.hpp"

#include <boost/json/stream_parser.hpp>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quorvane::api {
namespace {

namespace json = boost::json;
using platform::Error;

}  // namespace

bool isBlankBody(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

platform::Result<json::value> parseJsonBody(std::string_view body, const JsonBodyRules& rules) {
  // Must come before the parser, which would report a blank body as incomplete and so as
  // "unexpected EOF".
  if (isBlankBody(body)) return Error("EOF");
  if (!rules.allowInvalidUtf8 && !platform::isValidUtf8(body)) {
    return Error("the body is not valid UTF-8");
  }
  json::parse_options options;
  options.max_depth = rules.maxDepth;
  options.allow_invalid_utf8 = rules.allowInvalidUtf8;
  json::stream_parser parser(json::storage_ptr(), options);
  boost::system::error_code failure;
  const std::size_t used = parser.write_some(body.data(), body.size(), failure);
  // A top-level number such as 12 has no closing character, so the parser is not done until finish
  // says that no more input comes. A body cut off inside a value fails here instead.
  if (!failure && !parser.done()) {
    parser.finish(failure);
    if (failure == json::error::incomplete || failure == json::error::extra_data) {
      return Error("unexpected EOF");
    }
  }
  if (failure) return Error(failure.message());
  // write_some stops after the first value, so the text from used on is what follows it: for "{}
  // x" it still holds the x.
  if (!rules.ignoreTrailing && !isBlankBody(body.substr(used))) {
    return Error("extra data after the JSON value");
  }
  return parser.release();
}

platform::Result<json::object> parseJsonObjectBody(std::string_view body, std::size_t maxDepth) {
  auto document = parseJsonBody(
      body, {.maxDepth = maxDepth, .ignoreTrailing = false, .allowInvalidUtf8 = false});
  if (!document) return Error(platform::concat("Invalid JSON: ", document.error().message()));
  if (!document->is_object()) {
    return Error(platform::concat("Invalid JSON: the body must be an object, not ",
                                  jsonKindName(*document)));
  }
  return std::move(document->get_object());
}

// Boost.JSON has three numeric kinds (int64, uint64 and double); all of them take the default
// branch.
std::string_view jsonKindName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::object:
      return "object";
    case json::kind::array:
      return "array";
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace quorvane::api
