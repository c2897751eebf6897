/*
 * Turns a request-target into raw path, decoded path and raw query. An absolute URL is first
 * reduced to its path and query, so both accepted forms end in splitOriginForm.
 */
#include "http/request_target.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "http/message.hpp"
#include "platform/text.hpp"

namespace quorvane::http {
namespace {

using platform::Error;

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

platform::Result<RequestTarget> splitOriginForm(std::string_view target) {
  RequestTarget parts;
  const auto question = target.find('?');
  parts.rawPath = std::string(target.substr(0, question));
  if (question != std::string_view::npos) parts.rawQuery = std::string(target.substr(question + 1));
  // Only the path is decoded, and "+" stays a plus: "/a%20b?x=%31" gives the path "/a b" and the
  // query "x=%31".
  auto decoded = percentDecode(parts.rawPath);
  if (!decoded) return Error(platform::concat("invalid URL escape in ", platform::quoted(target)));
  parts.path = std::move(*decoded);
  return parts;
}

}  // namespace

platform::Result<RequestTarget> parseRequestTarget(std::string_view target) {
  if (target.empty()) return Error("empty request target");
  if (hasControlByte(target)) return Error("invalid control character in request target");
  if (target.front() == '/') return splitOriginForm(target);

  // A request to a proxy names the whole URL; the path and query are what count here.
  const auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return Error(platform::concat("invalid request target ", platform::quoted(target)));
  std::string_view rest(url->encoded_path());
  std::string originForm(rest.empty() ? "/" : rest);
  // A URL whose path has no leading slash, such as "mailto:x", parses but cannot be routed as a
  // path.
  if (originForm.front() != '/') {
    return Error(platform::concat("invalid request target ", platform::quoted(target)));
  }
  if (url->has_query()) originForm.append("?").append(url->encoded_query());
  return splitOriginForm(originForm);
}

}  // namespace quorvane::http
