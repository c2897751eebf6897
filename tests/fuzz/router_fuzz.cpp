// Feeds arbitrary request lines through the request-target parsing, the path
// cleaning and the service's two routers. Input: the method, a blank, the
// request-target (everything after the first blank, any bytes).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/request_target.hpp"
#include "http/router.hpp"

namespace {

using quorvane::http::Request;
using quorvane::http::Response;
using quorvane::http::Router;

// The routes of the service, with handlers that only answer.
struct ServiceRouters {
  ServiceRouters() {
    const auto answer = [](Response& response, Request& request) {
      response.body = std::string(request.pathValue("username"));
    };
    root.handle("GET /api/health", answer);
    protectedRoutes.handle("POST /api/users/bulk", answer);
    protectedRoutes.handle("GET /api/users", answer);
    protectedRoutes.handle("GET /api/users/{username}", answer);
    protectedRoutes.handle("DELETE /api/users/{username}", answer);
    root.handle("/api/", [this](Response& response, Request& request) {
      protectedRoutes.serve(response, request);
    });
  }

  Router root;
  Router protectedRoutes;
};

const ServiceRouters& routers() {
  static const ServiceRouters instance;
  return instance;
}

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto blank = input.find(' ');
  Request request;
  request.method = std::string(blank == std::string_view::npos ? "GET" : input.substr(0, blank));
  request.target = std::string(blank == std::string_view::npos ? input : input.substr(blank + 1));

  // Cleaning gives a rooted path and is idempotent.
  const std::string clean = quorvane::http::cleanUrlPath(request.target);
  check(!clean.empty() && clean.front() == '/');
  check(quorvane::http::cleanUrlPath(clean) == clean);
  (void)quorvane::http::percentDecode(request.target, true);

  auto target = quorvane::http::parseRequestTarget(request.target);
  if (target) {
    check(!target->rawPath.empty() && target->rawPath.front() == '/');
    request.rawPath = std::move(target->rawPath);
    request.path = std::move(target->path);
    request.rawQuery = std::move(target->rawQuery);
  } else {
    // The server refuses such targets; the router must still cope with any path.
    request.rawPath = request.target;
    request.path = request.target;
  }
  (void)request.queryValue("x");

  Response response;
  routers().root.serve(response, request);
  switch (response.status) {
    case 200:
      break;
    case 301:
      check(response.headers.get("Location").has_value());
      break;
    case 404:
      check(response.body == "404 page not found\n");
      break;
    case 405:
      check(!response.headers.get("Allow").value_or("").empty());
      break;
    default:
      check(false);
  }
  return 0;
}
