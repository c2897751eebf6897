/*
 * Wraps a handler so that one address is answered with a redirect and the rest falls through to
 * the wrapped handler, which the returned one owns along with the target.
 */
#include "web/root_redirect.hpp"

#include "web/static_files.hpp"

namespace quorvane::web {

http::Handler withRootRedirect(std::string target, http::Handler next) {
  return [target = std::move(target), next = std::move(next)](http::Response& response,
                                                              http::Request& request) {
    // The raw path decides when there is one, so an encoded spelling that merely decodes to "/" is
    // not the root.
    const bool root = (request.rawPath.empty() ? request.path : request.rawPath) == "/";
    if (!root || (request.method != "GET" && request.method != "HEAD")) {
      next(response, request);
      return;
    }
    setPageSecurityHeaders(response);
    response.status = 302;
    response.headers.set("Location", target);
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.body = "Found: " + target + "\n";
  };
}

}  // namespace quorvane::web
