#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/files.hpp"

namespace quorvane::metrics {
class RouteMetrics;
}  // namespace quorvane::metrics

namespace quorvane::http {

// Header fields in the order received or set; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of the field, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the field, in the order received.
  std::vector<std::string_view> getAll(std::string_view name) const;
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<Field>& all() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One "name=value" pair of a query, the name percent-decoded ("+" is a
// blank). The value is none when it cannot be read: a malformed escape, or a
// ";" in the pair.
struct QueryParam {
  std::string name;
  std::optional<std::string> value;
};

// One request as the handlers see it; no type of the HTTP library leaks here.
struct Request {
  std::string method;
  std::string target;    // the request-target as received
  std::string rawPath;   // the path as received, still percent-encoded
  std::string path;      // the path percent-decoded
  std::string rawQuery;  // after "?", as received
  Headers headers;
  std::string body;
  std::map<std::string, std::string, std::less<>> pathValues;  // set by the router
  // The client's IP address, set by the server: the connection's, or the one
  // a trusted proxy names (ServerSettings::trustedProxies).
  std::string remoteAddress;
  // The authenticated administrator (a token's name, "bootstrap_admin" for
  // the session secret), set by the auth middleware; empty before. Handlers
  // record it in the audit trail.
  std::string actor;
  // Which token was admitted, set with actor: an opaque text (a hash of the
  // token, never the token) that tells one token from another, so that what
  // a token started (a job) belongs to that token alone.
  std::string credential;
  // Where the server counts the answer: the route that took the request,
  // set by the router that found it (the innermost, when routers nest);
  // none while no route did.
  metrics::RouteMetrics* routeMetrics = nullptr;

  // The decoded value of a "{name}" segment matched by the router ("" if none).
  std::string_view pathValue(std::string_view name) const;
  // The first value of a query parameter, decoded ("+" is a blank); none when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
  // Every pair of the query in order, pairs whose name cannot be decoded left out.
  std::vector<QueryParam> queryParams() const;
};

// What a handler answers. The server adds Content-Length and Date, and sends
// no body for HEAD requests (but the same headers).
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body too large to hold in memory, written to a file by the handler:
  // sent from its start to its end instead of `body`, as it is read.
  std::shared_ptr<platform::FileDescriptor> bodyFile = nullptr;
};

using Handler = std::function<void(Response&, Request&)>;

// A handler's form for the server's I/O threads, which serve many connections
// each: it answers (true) only when it can without waiting for anything (no
// bcrypt run, no child process, no lock another thread may hold for long, no
// database wait, see database::NeverWait); otherwise it returns false, having
// written nothing, and the request goes to its Handler on a thread that may
// block. It may set Request::actor and Request::credential on the way (a
// token admitted without waiting stays admitted).
using QuickHandler = std::function<bool(Response&, Request&)>;

// Percent-decodes a text; "+" stays as it is unless plusIsSpace. None when an
// escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// Percent-encoding (platform/encoding), which requests and links use.
using platform::encodeQueryValue;
using platform::percentEncode;

// The text without the optional whitespace of a field value (blanks and
// tabs, RFC 9110's OWS) at either end.
std::string_view trimOptionalWhitespace(std::string_view text);

// Link: <target>; rel="next", the address of a list's next page.
void setNextPageLink(Response& response, std::string_view target);

// The standard reason phrase of a status code ("Not Found").
std::string_view statusText(int status);

}  // namespace quorvane::http
