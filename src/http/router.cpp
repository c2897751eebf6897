#include "http/router.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "metrics/registry.hpp"
#include "platform/text.hpp"

namespace quorvane::http {
namespace {

// A request path split the way patterns are compared: the segments between
// slashes, still percent-encoded, and whether the path ends in a slash.
struct PathShape {
  std::vector<std::string_view> segments;
  bool trailingSlash = false;
};

// Splits a clean path ("/a/b/" → a, b and a trailing slash); the views point into path.
PathShape splitPath(std::string_view path) {
  PathShape shape;
  size_t start = 1;
  while (start < path.size()) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      shape.segments.push_back(path.substr(start));
      return shape;
    }
    shape.segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  shape.trailingSlash = true;
  return shape;
}

// A segment's decoded text; a malformed escape leaves it as received (the
// server refuses such paths before they get here).
std::string decodeSegment(std::string_view segment) {
  auto decoded = percentDecode(segment);
  return decoded ? std::move(*decoded) : std::string(segment);
}

// A Location header carries only ASCII: other bytes go out as %XX.
std::string hexEscapeNonAscii(std::string_view text) {
  return percentEncode(text, [](unsigned char byte) { return byte < 0x80; });
}

// Browsers read a backslash in a URL as a slash, so a Location of
// "/\\evil.example" sends them to another site; as %5C it stays a path.
std::string escapeBackslashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\') {
      out += "%5C";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void writePlainError(Response& response, int status, std::string_view message) {
  response.headers.remove("Content-Length");
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body = std::string(message) + "\n";
}

namespace {

// A redirect echoes the request's path and query; a request target near the
// header limit must not make a Location header larger than a response may
// carry. Every path a client means is far shorter.
constexpr std::size_t kMaxRedirectBytes = 8192;

void redirect(Response& response, const Request& request, std::string_view path) {
  std::string url = escapeBackslashes(path);
  if (!request.rawQuery.empty()) url.append("?").append(escapeBackslashes(request.rawQuery));
  std::string location = hexEscapeNonAscii(url);
  if (location.size() > kMaxRedirectBytes) {
    writePlainError(response, 414, "414 URI Too Long");
    response.headers.set("Connection", "close");
    return;
  }
  // Old clients may not follow a 301 without a page to show; a response that
  // already declared its content type keeps it and gets no page.
  const bool hadContentType = response.headers.get("Content-Type").has_value();
  response.headers.set("Location", std::move(location));
  if (!hadContentType && (request.method == "GET" || request.method == "HEAD")) {
    response.headers.set("Content-Type", "text/html; charset=utf-8");
  }
  response.status = 301;
  if (!hadContentType && request.method == "GET") {
    response.body = "<a href=\"" + platform::htmlEscape(url) + "\">Moved Permanently</a>.\n\n";
  }
}

// One registered pattern and its handler.
struct RouteSpec {
  struct Segment {
    std::string text;  // the literal (decoded) or the wildcard's name
    bool wildcard = false;
  };

  std::string method;  // empty: every method
  std::vector<Segment> segments;
  bool subtree = false;  // the pattern's path ends in "/"
  Handler handler;
  Router::Gate gate;                         // optional: decides before the body is read
  Router::BodyLimit bodyLimit;               // optional: bounds the body
  QuickHandler quick;                        // optional: answers without waiting when it can
  metrics::RouteMetrics* metrics = nullptr;  // the pattern's entry, when the router counts
};

// How well a route fits a path, compared position by position: a literal
// segment (0) beats a wildcard (1), which beats the rest of a subtree (2).
using Rank = std::vector<int>;

std::optional<Rank> matchRoute(const RouteSpec& route, const PathShape& shape,
                               std::vector<std::string>* values) {
  const size_t count = route.segments.size();
  if (route.subtree) {
    if (shape.segments.size() < count) return std::nullopt;
    if (shape.segments.size() == count && !shape.trailingSlash) return std::nullopt;
  } else if (shape.segments.size() != count || shape.trailingSlash) {
    return std::nullopt;
  }
  Rank rank;
  rank.reserve(count + 1);
  std::vector<std::string> captured;
  for (size_t i = 0; i < count; ++i) {
    const auto& segment = route.segments[i];
    std::string decoded = decodeSegment(shape.segments[i]);
    if (segment.wildcard) {
      if (decoded.empty()) return std::nullopt;
      captured.push_back(std::move(decoded));
      rank.push_back(1);
      continue;
    }
    if (decoded != segment.text) return std::nullopt;
    rank.push_back(0);
  }
  if (route.subtree) rank.push_back(2);
  if (values) *values = std::move(captured);
  return rank;
}

// The most specific route among those of one method (empty: the routes
// without a method) that match; ties go to the route registered first.
template <typename Routes>
const RouteSpec* bestRoute(const Routes& routes, std::string_view method, const PathShape& shape) {
  const RouteSpec* best = nullptr;
  Rank bestRank;
  for (const auto& route : routes) {
    if (route.method != method) continue;
    auto rank = matchRoute(route, shape, nullptr);
    if (!rank) continue;
    if (best == nullptr || *rank < bestRank) {
      best = &route;
      bestRank = std::move(*rank);
    }
  }
  return best;
}

// The route for a method and path: routes naming the method first, then GET
// routes for HEAD, then routes for every method.
template <typename Routes>
const RouteSpec* findRoute(const Routes& routes, std::string_view method, const PathShape& shape) {
  if (const RouteSpec* route = bestRoute(routes, method, shape)) return route;
  if (method == "HEAD") {
    if (const RouteSpec* route = bestRoute(routes, "GET", shape)) return route;
  }
  return bestRoute(routes, "", shape);
}

// A subtree route matched exactly at its root ("/api/" for "/api/"), or a
// route without a subtree: such a match makes a trailing-slash redirect moot.
bool exactMatch(const RouteSpec* route, const PathShape& shape) {
  if (route == nullptr) return false;
  if (!route->subtree) return true;
  return shape.trailingSlash && shape.segments.size() == route->segments.size();
}

template <typename Routes>
void addMatchingMethods(const Routes& routes, const PathShape& shape,
                        std::set<std::string>& methods) {
  for (const auto& route : routes) {
    if (route.method.empty()) continue;
    if (matchRoute(route, shape, nullptr)) methods.insert(route.method);
  }
}

// No route for the method and path: 405 when routes for other methods match
// the path (or the path with a slash added), else 404.
template <typename Routes>
void answerUnrouted(Response& response, const Routes& routes, PathShape shape) {
  std::set<std::string> methods;
  addMatchingMethods(routes, shape, methods);
  if (!shape.trailingSlash) {
    shape.trailingSlash = true;
    addMatchingMethods(routes, shape, methods);
  }
  if (methods.empty()) {
    writePlainError(response, 404, "404 page not found");
    return;
  }
  if (methods.contains("GET")) methods.insert("HEAD");
  std::string allow;
  for (const auto& method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  response.headers.set("Allow", std::move(allow));
  writePlainError(response, 405, "Method Not Allowed");
}

RouteSpec parsePattern(std::string_view pattern, Handler handler) {
  RouteSpec route;
  route.handler = std::move(handler);
  const size_t blank = pattern.find_first_of(" \t");
  std::string_view path = pattern;
  if (blank != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, blank));
    path = pattern.substr(pattern.find_first_not_of(" \t", blank));
  }
  const PathShape shape = splitPath(path);
  route.subtree = shape.trailingSlash;
  for (const auto segment : shape.segments) {
    if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
      route.segments.push_back({std::string(segment.substr(1, segment.size() - 2)), true});
    } else {
      route.segments.push_back({decodeSegment(segment), false});
    }
  }
  return route;
}

}  // namespace

struct Router::Route : RouteSpec {};

Router::Router(std::shared_ptr<metrics::Registry> metrics) : metrics_(std::move(metrics)) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::handle(std::string_view pattern, Handler handler, Gate gate, BodyLimit bodyLimit,
                    QuickHandler quick) {
  Route route{parsePattern(pattern, std::move(handler))};
  route.gate = std::move(gate);
  if (metrics_) route.metrics = &metrics_->route(pattern);
  route.bodyLimit = std::move(bodyLimit);
  route.quick = std::move(quick);
  routes_.push_back(std::move(route));
}

// The route a request reaches, or, when the router answers it itself (a
// redirect, 404, 405), that answer.
struct Router::Resolution {
  const Route* route = nullptr;
  std::vector<std::string> values;  // of the route's "{name}" segments, in order
  std::optional<Response> answer;

  // Hands the values of the "{name}" segments to the request.
  void setPathValues(Request& request);
};

Router::Resolution Router::resolve(Request& request) const {
  Resolution resolution;
  const std::string_view escaped = request.rawPath.empty() ? request.path : request.rawPath;
  const std::string clean = cleanUrlPath(escaped);
  const PathShape shape = splitPath(clean);
  const Route* route = static_cast<const Route*>(findRoute(routes_, request.method, shape));

  // "/tree" when only "/tree/" is registered: send the client to the subtree.
  if (!exactMatch(route, shape) && !shape.trailingSlash) {
    PathShape withSlash = shape;
    withSlash.trailingSlash = true;
    if (exactMatch(findRoute(routes_, request.method, withSlash), withSlash)) {
      redirect(resolution.answer.emplace(), request, clean + "/");
      return resolution;
    }
  }
  if (clean != escaped) {
    redirect(resolution.answer.emplace(), request, clean);
    return resolution;
  }
  if (route == nullptr) {
    answerUnrouted(resolution.answer.emplace(), routes_, shape);
    return resolution;
  }
  (void)matchRoute(*route, shape, &resolution.values);
  resolution.route = route;
  request.routeMetrics = route->metrics;
  return resolution;
}

void Router::Resolution::setPathValues(Request& request) {
  size_t next = 0;
  for (const auto& segment : route->segments) {
    if (segment.wildcard) request.pathValues[segment.text] = std::move(values[next++]);
  }
}

void Router::serve(Response& response, Request& request) const {
  Resolution resolution = resolve(request);
  if (resolution.answer) {
    response = std::move(*resolution.answer);
    return;
  }
  resolution.setPathValues(request);
  resolution.route->handler(response, request);
}

bool Router::serveQuickly(Response& response, Request& request) const {
  Resolution resolution = resolve(request);
  if (resolution.answer) {
    response = std::move(*resolution.answer);
    return true;
  }
  if (!resolution.route->quick) return false;
  resolution.setPathValues(request);
  return resolution.route->quick(response, request);
}

std::optional<Response> Router::answerBeforeBody(Request& request) const {
  Resolution resolution = resolve(request);
  if (resolution.answer) return std::move(resolution.answer);
  if (resolution.route->gate) return resolution.route->gate(request);
  return std::nullopt;
}

std::optional<std::size_t> Router::bodyLimit(std::string_view method, std::string_view path) const {
  Request request;
  request.method = std::string(method);
  request.rawPath = std::string(path);
  const Resolution resolution = resolve(request);
  if (resolution.route == nullptr || !resolution.route->bodyLimit) return std::nullopt;
  return resolution.route->bodyLimit(method, path);
}

Router::BodyLimit maxBody(std::size_t bytes) {
  return [bytes](std::string_view, std::string_view) { return std::optional<std::size_t>(bytes); };
}

std::string cleanUrlPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string clean;
  for (const auto segment : kept) clean.append("/").append(segment);
  if (clean.empty()) return "/";
  if (path.back() == '/') clean.push_back('/');
  return clean;
}

}  // namespace quorvane::http
