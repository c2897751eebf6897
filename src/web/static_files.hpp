#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "web/asset.hpp"

namespace quorvane::web {

// Serves the web page's files below one address (the mount path, "/admin/"),
// the address itself giving index.html. Only the files of the table exist:
// a name is looked up exactly as received (still percent-encoded), so no
// request reaches a file system and ".." or "%2e%2e" names nothing. Every
// answer, 404 included, carries the page's security headers. The file names
// carry no version, so browsers revalidate each use ("no-cache" with an
// ETag) and get 304 when nothing changed.
class StaticFiles {
 public:
  StaticFiles(std::span<const Asset> assets, std::string mountPath);

  // Answers one request whose path starts with the mount path; the method is
  // the router's business (GET, and HEAD whose body the server drops).
  void serve(http::Response& response, const http::Request& request) const;

 private:
  struct File {
    const Asset* asset;
    std::string_view contentType;
  };

  std::string mountPath_;
  std::map<std::string_view, File, std::less<>> files_;  // by name below the mount path
};

// The headers of every answer about the page: a Content-Security-Policy that
// allows only the page's own files (no inline script or style, no framing,
// no plugins, no foreign form targets), no type sniffing, no referrer.
void setPageSecurityHeaders(http::Response& response);

}  // namespace quorvane::web
