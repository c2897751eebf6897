/*
 * Checks how the web page's files are typed, embedded and served, first piece by piece and then
 * behind the router. The direct tests build a request by hand, pass it to StaticFiles and compare
 * status, body and headers with a small fixed asset table. The embedded asset tests instead read
 * the real table and compare it with the source folder on disk. The MountedPage tests send
 * requests through the root redirect, then the router, then the files, and count how many get as
 * far as the page handler.
 */
#include "web/static_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "web/asset.hpp"
#include "web/content_type.hpp"
#include "web/root_redirect.hpp"

namespace quorvane::web {
namespace {

// Compared as one whole string, so directive order and spacing count. The space ending the first
// literal keeps the two joined pieces apart.
constexpr std::string_view kPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; "
    "object-src 'none'";

// The quotes are part of each tag, as they are in an ETag header. The notes.md entry is in the
// table on purpose although its extension has no content type, so a test can show that being
// listed is not enough to be served.
const std::array<Asset, 4> kTestAssets{{
    {"index.html", "<!doctype html><p>page</p>\n", "\"index-tag\""},
    {"js/app.js", "export {};\n", "\"app-tag\""},
    {"app.css", "p{}\n", "\"css-tag\""},
    {"notes.md", "# not a page file\n", "\"md-tag\""},
}};

// Fills the raw and the decoded path separately, since the two can differ: "/admin/js%2fapp.js"
// stays as it is in rawPath while path becomes "/admin/js/app.js". If decoding fails, path falls
// back to the raw text.
http::Request requestFor(std::string method, std::string rawPath) {
  http::Request request;
  request.method = std::move(method);
  request.target = rawPath;
  request.rawPath = rawPath;
  request.path = http::percentDecode(rawPath).value_or(rawPath);
  return request;
}

// Gives "(none)" for an absent header, so that a test can tell it from one that is present but
// empty.
std::string header(const http::Response& response, std::string_view name) {
  return std::string(response.headers.get(name).value_or("(none)"));
}

void expectSecurityHeaders(const http::Response& response, std::string_view what) {
  EXPECT_EQ(header(response, "Content-Security-Policy"), kPolicy) << what;
  EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(header(response, "Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(header(response, "X-Frame-Options"), "DENY") << what;
}

http::Response serve(const StaticFiles& files, http::Request request) {
  http::Response response;
  files.serve(response, request);
  return response;
}

struct TypeCase {
  std::string name;
  std::optional<std::string> type;
};

// Only the last extension counts, so "archive.js.map" is not a script. Matching is case-sensitive,
// and a name that is nothing but an extension, such as ".js", has no type.
TEST(ContentType, ByExtension) {
  const std::vector<TypeCase> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"js/app.js", "text/javascript; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"shot.png", "image/png"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"notes.md", std::nullopt},
      {"archive.js.map", std::nullopt},
      {"js", std::nullopt},
      {".js", std::nullopt},
      {"INDEX.HTML", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto type = contentTypeFor(c.name);
    // The result is copied into an optional string so both sides have the same type, with nullopt
    // still standing for an unknown type.
    EXPECT_EQ(type ? std::optional<std::string>(std::string(*type)) : std::nullopt, c.type)
        << c.name;
  }
}

TEST(EmbeddedAssets, HoldThePageAndOnlyFilesOfKnownTypes) {
  bool hasIndex = false;
  for (const auto& asset : embeddedAssets()) {
    EXPECT_TRUE(contentTypeFor(asset.name).has_value()) << asset.name << " would never be served";
    EXPECT_FALSE(asset.body.empty()) << asset.name;
    // 34 characters are the two quotes plus 32 between them.
    EXPECT_EQ(asset.etag.size(), 34u) << asset.name;
    EXPECT_TRUE(asset.etag.starts_with('"') && asset.etag.ends_with('"')) << asset.name;
    hasIndex = hasIndex || asset.name == "index.html";
  }
  EXPECT_TRUE(hasIndex);
}

// The build embeds web/ byte for byte, every file of it.
TEST(EmbeddedAssets, AreTheFilesOfTheWebFolderByteForByte) {
  const std::filesystem::path webDir = std::filesystem::path(QUORVANE_TESTS_DIR) / ".." / "web";
  std::set<std::string> onDisk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(webDir)) {
    // Directories are skipped because the embedded table names files only. generic_string gives
    // forward slashes on every platform, matching names like "js/app.js".
    if (entry.is_regular_file())
      onDisk.insert(entry.path().lexically_relative(webDir).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& asset : embeddedAssets()) {
    embedded.insert(std::string(asset.name));
    // Binary mode prevents newline translation, which would break the byte comparison on some
    // platforms. A file that can't be opened reads as empty and so fails against an asset that has
    // content.
    std::ifstream file(webDir / std::string(asset.name), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>()};
    EXPECT_EQ(asset.body, content) << asset.name;
  }
  // Comparing whole sets catches both a file on disk that was not embedded and an embedded name
  // with no file behind it.
  EXPECT_EQ(embedded, onDisk);
}

// The mount prefix is removed before the lookup, so "/admin/js/app.js" finds "js/app.js". With
// nothing left after the prefix, "/admin/" gives index.html.
TEST(StaticFiles, ServesEachFileWithItsTypeAndTheSecurityHeaders) {
  const StaticFiles files(kTestAssets, "/admin/");
  struct Case {
    std::string path;
    std::string type;
    std::string body;
    std::string etag;
  };
  const std::vector<Case> cases = {
      {"/admin/", "text/html; charset=utf-8", "<!doctype html><p>page</p>\n", "\"index-tag\""},
      {"/admin/index.html", "text/html; charset=utf-8", "<!doctype html><p>page</p>\n",
       "\"index-tag\""},
      {"/admin/js/app.js", "text/javascript; charset=utf-8", "export {};\n", "\"app-tag\""},
      {"/admin/app.css", "text/css; charset=utf-8", "p{}\n", "\"css-tag\""},
  };
  for (const auto& c : cases) {
    const auto response = serve(files, requestFor("GET", c.path));
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(header(response, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(response, "ETag"), c.etag) << c.path;
    EXPECT_EQ(header(response, "Cache-Control"), "no-cache") << c.path;
    expectSecurityHeaders(response, c.path);
  }
}

// No router cleans these paths first, so the lookup itself has to turn them down. Dot segments are
// not resolved, even where they would lead back to a listed file, and an encoded slash does not
// count as a separator: "js%2fapp.js" is refused though its decoded form is in the table.
TEST(StaticFiles, AnswersNotFoundForAnythingButTheTable) {
  const StaticFiles files(kTestAssets, "/admin/");
  const std::vector<std::string> paths = {
      "/admin/missing.js",
      "/admin/notes.md",  // in the table, but of no known type
      "/admin/js",
      "/admin/js/",
      "/admin/index.html/",
      "/admin/INDEX.HTML",
      "/admin/./index.html",
      "/admin/../admin/index.html",
      "/admin/%2e%2e/%2e%2e/etc/passwd",
      "/admin/..%2f..%2fetc%2fpasswd",
      "/admin/js%2fapp.js",
      "/admin/index.html%00.png",
      "/admin//etc/passwd",
      "/etc/passwd",
      "/adminx",
  };
  for (const auto& path : paths) {
    const auto response = serve(files, requestFor("GET", path));
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "404 page not found\n") << path;
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8") << path;
    EXPECT_EQ(header(response, "ETag"), "(none)") << path;
    expectSecurityHeaders(response, path);
  }
}

// One matching tag anywhere in the list is enough, with spaces or tabs around it and with or
// without the weak prefix W/. A tag lacking one or both quotes matches nothing and gets the full
// 200 answer.
TEST(StaticFiles, RevalidationGivesNotModifiedWithoutABody) {
  const StaticFiles files(kTestAssets, "/admin/");
  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  const std::vector<Case> cases = {
      {"\"app-tag\"", 304},
      {"W/\"app-tag\"", 304},
      {"\"other\", \"app-tag\"", 304},
      {" \"other\" ,\t\"app-tag\" ", 304},
      {"*", 304},
      {"\"other\"", 200},
      {"app-tag", 200},
      {"", 200},
      {"\"app-tag", 200},
  };
  for (const auto& c : cases) {
    auto request = requestFor("GET", "/admin/js/app.js");
    request.headers.set("If-None-Match", c.ifNoneMatch);
    const auto response = serve(files, request);
    EXPECT_EQ(response.status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(header(response, "ETag"), "\"app-tag\"") << c.ifNoneMatch;
    // The body must be empty for 304 and must not be empty for 200.
    EXPECT_EQ(response.body.empty(), c.status == 304) << c.ifNoneMatch;
    expectSecurityHeaders(response, c.ifNoneMatch);
  }
}

// Mounted the way the service mounts it: the router decides methods and
// cleans paths before the page's handler sees them.
class MountedPage : public ::testing::Test {
 protected:
  // The handlers capture this, so they use the fixture's own files and counter. They are
  // registered after all members are initialised and run only when a test sends a request.
  MountedPage() {
    router_.handle("GET /admin/", [this](http::Response& w, http::Request& r) {
      ++pageCalls_;
      files_.serve(w, r);
    });
    router_.handle("GET /api/health", [](http::Response& w, http::Request&) { w.body = "health"; });
  }

  // Hides the free function of the same name, so tests in this fixture go through the whole chain
  // and not straight to the files.
  http::Response serve(std::string method, std::string path) {
    http::Response response;
    auto request = requestFor(std::move(method), std::move(path));
    handler_(response, request);
    return response;
  }

  StaticFiles files_{kTestAssets, "/admin/"};
  http::Router router_;
  // Initialised before the constructor body adds the routes. That works because the lambda looks
  // at router_ only when a request comes in.
  http::Handler handler_ = withRootRedirect(
      "/admin/", [this](http::Response& w, http::Request& r) { router_.serve(w, r); });
  int pageCalls_ = 0;
};

TEST_F(MountedPage, HeadGetsTheHeadersOfGet) {
  const auto get = serve("GET", "/admin/app.css");
  const auto head = serve("HEAD", "/admin/app.css");
  EXPECT_EQ(head.status, 200);
  // Both requests reached the page handler, so the "GET /admin/" route also takes HEAD.
  EXPECT_EQ(pageCalls_, 2);
  // The server sends no body for HEAD but the Content-Length of this one.
  EXPECT_EQ(head.body, get.body);
  for (const auto& field : get.headers.all()) {
    EXPECT_EQ(header(head, field.name), field.value) << field.name;
  }
}

// A known path with the wrong method gives 405. An unclean path is redirected to its cleaned form
// whether or not anything is served there: in "/admin/js/../../api/health" the two dot segments
// cancel js and admin, leaving "/api/health".
TEST_F(MountedPage, OtherMethodsAndUncleanPathsNeverReachTheFiles) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"POST", "/admin/", 405, "(none)"},
      {"DELETE", "/admin/app.css", 405, "(none)"},
      {"GET", "/admin", 301, "/admin/"},
      {"GET", "/admin/../etc/passwd", 301, "/etc/passwd"},
      {"GET", "/admin/js/../../api/health", 301, "/api/health"},
      {"GET", "//admin/", 301, "/admin/"},
  };
  for (const auto& c : cases) {
    const auto response = serve(c.method, c.path);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(header(response, "Location"), c.location) << c.method << " " << c.path;
  }
  EXPECT_EQ(pageCalls_, 0);
}

// Only GET and HEAD on exactly "/" are redirected. Other requests pass on to the router, which has
// no route for "/" and so answers POST there with 404, not 405.
TEST_F(MountedPage, TheRootLeadsToThePageAndNothingElseChanges) {
  for (const std::string method : {"GET", "HEAD"}) {
    const auto response = serve(method, "/");
    EXPECT_EQ(response.status, 302) << method;
    EXPECT_EQ(header(response, "Location"), "/admin/") << method;
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8") << method;
    expectSecurityHeaders(response, method);
  }
  struct Case {
    std::string method;
    std::string path;
    int status;
  };
  const std::vector<Case> unchanged = {
      {"POST", "/", 404},          {"DELETE", "/", 404},        {"GET", "/health", 404},
      {"GET", "/index.html", 404}, {"GET", "/api/health", 200},
  };
  for (const auto& c : unchanged) {
    const auto response = serve(c.method, c.path);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(header(response, "Location"), "(none)") << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace quorvane::web
