#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "metrics/registry.hpp"

namespace quorvane::http {

// Routes requests by method-and-path patterns:
// - a pattern is an optional method, a blank, and a path: "GET /api/health", "/api/";
// - a path ending in "/" matches every path below it; otherwise the path must
//   match whole, and "{name}" matches exactly one non-empty segment, whose
//   percent-decoded value the handler reads with Request::pathValue;
// - a pattern with the method GET also matches HEAD;
// - when several patterns match, the more specific wins: a literal segment
//   over "{name}", a whole path over a subtree;
// - a path that is not clean ("//", "." or ".." segments) gets a 301 to its
//   cleaned form, query kept; a path that names a registered subtree without
//   its trailing slash ("/api" for "/api/") gets a 301 to the subtree;
// - a path that some pattern matches with another method gets 405 with an
//   "Allow" header (sorted, HEAD added beside GET); anything else 404;
// - a redirect whose Location would exceed 8 KiB gets 414 instead, and the
//   connection ends.
// The 301, 404, 405 and 414 answers are plain text and never reach a handler.
// A router made with a metrics registry gives each pattern, as written, an
// entry there, under which the server counts the answers to the requests its
// route takes (Request::routeMetrics).
class Router {
 public:
  // Decides on a request whose headers are in and whose body is not read
  // yet: nothing to go on, or the answer to send instead. It may block, and
  // may set fields of the request that the route's handler then sees.
  using Gate = std::function<std::optional<Response>(Request&)>;

  // The largest body a route takes, asked with the request line before any
  // body is read; none: the server's default. A subtree that routes further
  // asks the router below it.
  using BodyLimit =
      std::function<std::optional<std::size_t>(std::string_view method, std::string_view path)>;

  // A gate, when given, runs for the route's requests in answerBeforeBody;
  // a body limit, when given, bounds the bodies of the route's requests; a
  // quick handler, when given, is tried first by serveQuickly.
  void handle(std::string_view pattern, Handler handler, Gate gate = {}, BodyLimit bodyLimit = {},
              QuickHandler quick = {});

  // The body limit of the route a request line reaches (path as sent); none
  // when the route has none, or no route is reached.
  std::optional<std::size_t> bodyLimit(std::string_view method, std::string_view path) const;

  // Routes one request; usable as a Handler itself.
  void serve(Response& response, Request& request) const;

  // Routes one request without waiting; usable as a QuickHandler itself: the
  // router's own answers (redirects, 404, 405) and what the quick handler of
  // the route answers; false for a route without one, or when it declines.
  bool serveQuickly(Response& response, Request& request) const;

  // For a request whose body is still to come: what serve would answer
  // without any handler (a redirect, 404, 405; none depends on the body),
  // what the gate of the route it reaches answers, or nothing, to read the
  // body and serve it. So a client without a valid token never makes the
  // server read the body of a request that the token check refuses.
  std::optional<Response> answerBeforeBody(Request& request) const;

 private:
  struct Route;
  struct Resolution;
  // Also names the route found on the request (Request::routeMetrics).
  Resolution resolve(Request& request) const;

  std::vector<Route> routes_;
  std::shared_ptr<metrics::Registry> metrics_;  // none: nothing is counted

 public:
  explicit Router(std::shared_ptr<metrics::Registry> metrics = nullptr);
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
};

// A body limit of a fixed number of bytes.
Router::BodyLimit maxBody(std::size_t bytes);

// The router's plain-text answers (404, 405): the message and a line end,
// "text/plain; charset=utf-8", never sniffed. Also for handlers that answer
// the same way, such as the web page's unknown files.
void writePlainError(Response& response, int status, std::string_view message);

// The cleaned form of a URL path, the way the router compares paths: repeated
// slashes, "." and ".." segments removed, a trailing slash kept, always rooted.
std::string cleanUrlPath(std::string_view path);

}  // namespace quorvane::http
