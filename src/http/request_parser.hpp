#pragma once

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string_view>

namespace quorvane::http {

// Beast keeps the size of a header field's name and of its value, each plus
// two, in 16 bits, and throws std::length_error on an I/O thread for a larger
// one. No request may end the process: a field that large is a header too
// large (431).
constexpr std::size_t kMaxFieldBytes = 65535 - 2;

// The request parser of a session: Beast's, except that a field over
// kMaxFieldBytes, in the headers or in a chunked body's trailer, fails the
// read with header_limit instead of throwing.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (nameText.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }
};

}  // namespace quorvane::http
