#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::http {

// The parts of a request-target that handlers use.
struct RequestTarget {
  std::string rawPath;   // as received, still percent-encoded
  std::string path;      // percent-decoded
  std::string rawQuery;  // after "?", as received
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q")
// request-target. Anything else, a control character, or a malformed escape in
// the path is an error: the request is answered 400.
platform::Result<RequestTarget> parseRequestTarget(std::string_view target);

}  // namespace quorvane::http
