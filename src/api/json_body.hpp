#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::api {

// How a request body is read as JSON.
struct JsonBodyRules {
  // Nesting deeper than this is refused; the parser itself never recurses.
  std::size_t maxDepth = 10000;
  // true: only the first value counts and anything after it is ignored;
  // false: anything but blanks after it is an error.
  bool ignoreTrailing = true;
  // true: invalid UTF-8 inside strings is kept for the caller to replace;
  // false: a body that is not valid UTF-8 is refused before it is parsed.
  bool allowInvalidUtf8 = true;
};

// Parses the JSON value of a request body. Errors are the texts that follow
// "Invalid JSON: " in the answer: "EOF" for an empty body, "unexpected EOF"
// for one that ends inside the value, the parser's message otherwise.
platform::Result<boost::json::value> parseJsonBody(std::string_view body,
                                                   const JsonBodyRules& rules);

// The body of a route that takes one JSON object of valid UTF-8 with nothing
// after it, nested at most maxDepth deep. Errors are the 400 answer's whole
// message: "Invalid JSON: <parseJsonBody's>", or "Invalid JSON: the body must
// be an object, not <kind>".
platform::Result<boost::json::object> parseJsonObjectBody(std::string_view body,
                                                          std::size_t maxDepth);

// True for a body of blanks only, which parseJsonBody answers with "EOF".
bool isBlankBody(std::string_view body);

// The name of a value's kind as error messages print it: "object", "array",
// "string", "bool", "null" or "number".
std::string_view jsonKindName(const boost::json::value& value);

}  // namespace quorvane::api
