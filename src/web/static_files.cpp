/*
 * Answers page requests from a table built once in the constructor: serve turns the path into a
 * name, looks it up and ends in a 404, a 304 or the full body. The security headers are set before
 * the lookup, so all three outcomes have them. The table points into the caller's assets, which
 * must therefore outlive the object.
 */
#include "web/static_files.hpp"

#include "http/router.hpp"
#include "web/content_type.hpp"

namespace quorvane::web {
namespace {

constexpr std::string_view kIndexName = "index.html";

// Whether an If-None-Match header names the validator (a list of entity
// tags, weak ones compared by their opaque part as RFC 9110 says for GET).
bool matchesValidator(std::string_view header, std::string_view etag) {
  // Each round cuts off one candidate. For the header "a", W/"b" and the validator "b", the first
  // round compares "a" and fails; the second drops the blank and W/ and matches.
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view candidate = header.substr(0, comma);
    // Without a comma the rest becomes empty, which ends the loop after this candidate.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!candidate.empty() && (candidate.front() == ' ' || candidate.front() == '\t')) {
      candidate.remove_prefix(1);
    }
    while (!candidate.empty() && (candidate.back() == ' ' || candidate.back() == '\t')) {
      candidate.remove_suffix(1);
    }
    if (candidate.starts_with("W/")) candidate.remove_prefix(2);
    if (candidate == "*" || candidate == etag) return true;
  }
  return false;
}

}  // namespace

void setPageSecurityHeaders(http::Response& response) {
  response.headers.set("Content-Security-Policy",
                       "default-src 'self'; base-uri 'none'; form-action 'self'; "
                       "frame-ancestors 'none'; object-src 'none'");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.headers.set("Referrer-Policy", "no-referrer");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("Cross-Origin-Opener-Policy", "same-origin");
  response.headers.set("Cross-Origin-Resource-Policy", "same-origin");
}

StaticFiles::StaticFiles(std::span<const Asset> assets, std::string mountPath)
    : mountPath_(std::move(mountPath)) {
  // Bound by reference because the element's address is stored. When two assets share a name,
  // emplace keeps the first.
  for (const auto& asset : assets) {
    // A file of a kind without a known type is never served: a browser
    // would have to guess what it is.
    if (auto type = contentTypeFor(asset.name)) files_.emplace(asset.name, File{&asset, *type});
  }
}

void StaticFiles::serve(http::Response& response, const http::Request& request) const {
  const std::string_view path = request.rawPath.empty() ? request.path : request.rawPath;
  std::string_view name;
  // Below "/admin/", the path "/admin/app.js" gives "app.js"; a path outside the mount leaves name
  // empty and ends in the 404.
  if (path.starts_with(mountPath_)) name = path.substr(mountPath_.size());
  if (path == mountPath_) name = kIndexName;

  setPageSecurityHeaders(response);
  const auto found = name.empty() ? files_.end() : files_.find(name);
  if (found == files_.end()) {
    http::writePlainError(response, 404, "404 page not found");
    return;
  }
  const Asset& asset = *found->second.asset;
  // Set before the condition is tested, so that a 304 also carries the caching rule and the
  // validator.
  response.headers.set("Cache-Control", "no-cache");
  response.headers.set("ETag", std::string(asset.etag));
  if (auto condition = request.headers.get("If-None-Match");
      condition && matchesValidator(*condition, asset.etag)) {
    response.status = 304;
    return;
  }
  response.headers.set("Content-Type", std::string(found->second.contentType));
  response.body = std::string(asset.body);
}

}  // namespace quorvane::web
