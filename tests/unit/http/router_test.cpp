/*
 * Checks how requests find their way through one router or two nested ones: which handler runs,
 * which path values it sees, and what the router answers by itself as 301, 404, 405 or 414.
 * ServiceRouters and RouterTable cover the service's routes, and smaller routers cover precedence,
 * moving and path cleaning. The last two tests cover the ways of answering ahead of the normal
 * handlers: gates that run before a body is read, and quick handlers that may decline. Handlers
 * log their names into a shared list, so the tests can compare which ran and in what order.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace quorvane::http {
namespace {

// The service's two routers: the root one with the health route and the
// "/api/" subtree, whose handler stands for the bearer middleware and hands
// every request to the protected router with the users routes.
class ServiceRouters {
 public:
  // The handlers registered here capture this, so the object must stay where it was constructed; a
  // copy or move would leave them writing to the old one.
  ServiceRouters() {
    root_.handle("GET /api/health", record("health"));
    protected_.handle("POST /api/users/bulk", record("bulk"));
    protected_.handle("GET /api/users", record("list"));
    protected_.handle("GET /api/users/{username}", record("get"));
    protected_.handle("DELETE /api/users/{username}", record("delete"));
    // The pattern names no method, so it also takes requests such as POST /api/health that the
    // exact GET route does not serve. Their 404 or 405 then comes from the protected router, after
    // "middleware" has been logged.
    root_.handle("/api/", [this](Response& response, Request& request) {
      calls_.push_back("middleware");
      protected_.serve(response, request);
    });
  }

  struct Outcome {
    Response response;
    Request request;
    std::vector<std::string> calls;
  };

  // Builds the request as a parsed target would give it and runs it through the root router. For
  // "/api/users/a%2Fb?x=1" the raw path is "/api/users/a%2Fb", the decoded path "/api/users/a/b"
  // and the raw query "x=1". The log is cleared first, so one instance can serve many requests.
  Outcome serve(std::string method, std::string_view target) {
    calls_.clear();
    Outcome outcome;
    outcome.request.method = std::move(method);
    outcome.request.target = std::string(target);
    const auto question = target.find('?');
    outcome.request.rawPath = std::string(target.substr(0, question));
    // A path with a malformed escape stays as it is, so a test can send one without the helper
    // failing.
    outcome.request.path = percentDecode(outcome.request.rawPath).value_or(outcome.request.rawPath);
    if (question != std::string_view::npos) {
      outcome.request.rawQuery = std::string(target.substr(question + 1));
    }
    root_.serve(outcome.response, outcome.request);
    // Copied, because the next call clears the shared log while an earlier outcome may still be in
    // use.
    outcome.calls = calls_;
    return outcome;
  }

 private:
  // The name is captured by value, as the parameter is gone by the time the handler runs.
  Handler record(std::string name) {
    return [this, name](Response& response, Request&) {
      calls_.push_back(name);
      response.body = name;
    };
  }

  // where the routers count: each pattern gets its entry
  std::shared_ptr<metrics::Registry> metrics_ = std::make_shared<metrics::Registry>();
  // Members are initialised in the order they are declared, so metrics_ has to stay above both
  // routers, which take it in their initialisers.
  Router root_{metrics_};
  Router protected_{metrics_};
  std::vector<std::string> calls_;
};

// The defaulted members let a row stop after calls. An empty string there is itself an
// expectation: the header or path value must be absent or empty.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::vector<std::string> calls;  // handlers reached, in order
  std::string allow = {};          // expected "Allow" ("" when absent)
  std::string location = {};       // expected "Location" ("" when absent)
  std::string username = {};       // expected path value
};

// Makes a failing row print as its method and target, such as "GET /api/users".
std::ostream& operator<<(std::ostream& out, const RouteCase& c) {
  return out << c.method << " " << c.target;
}

class RouterTable : public ::testing::TestWithParam<RouteCase> {};

// Each row gets fresh routers, so no state carries over from one to the next.
TEST_P(RouterTable, RoutesAsTheServiceExpects) {
  const RouteCase& c = GetParam();
  ServiceRouters routers;
  const auto outcome = routers.serve(c.method, c.target);
  EXPECT_EQ(outcome.response.status, c.status);
  EXPECT_EQ(outcome.calls, c.calls);
  EXPECT_EQ(outcome.response.headers.get("Allow").value_or(""), c.allow);
  EXPECT_EQ(outcome.response.headers.get("Location").value_or(""), c.location);
  EXPECT_EQ(outcome.request.pathValue("username"), c.username);
}

using Calls = std::vector<std::string>;
// The log of a request that entered the subtree but reached no protected handler.
const Calls kViaMiddleware = {"middleware"};

// Allow is the sorted union over the routes that match the path, with HEAD added by GET:
// "/api/users/bulk" matches the POST route and both {username} routes, hence "DELETE, GET, HEAD,
// POST". Methods compare with case, so "get" is refused. Cleaning and the missing slash take one
// redirect together: "//api" becomes "/api" and goes straight to "/api/". Cleaning looks at the
// raw path, so "%2e%2e" is no parent step but reaches the handler as the value "..".
INSTANTIATE_TEST_SUITE_P(
    ServiceRoutes, RouterTable,
    ::testing::Values(
        // the public health route; GET patterns also serve HEAD
        RouteCase{"GET", "/api/health", 200, {"health"}},
        RouteCase{"HEAD", "/api/health", 200, {"health"}},
        RouteCase{"GET", "/api/health?verbose=1", 200, {"health"}},
        // other methods on the health path go to the subtree, where no route serves them
        RouteCase{"POST", "/api/health", 404, kViaMiddleware},
        RouteCase{"DELETE", "/api/health", 404, kViaMiddleware},
        RouteCase{"GET", "/api/health/", 404, kViaMiddleware},
        // the protected routes
        RouteCase{"GET", "/api/users", 200, {"middleware", "list"}},
        RouteCase{"HEAD", "/api/users", 200, {"middleware", "list"}},
        RouteCase{"POST", "/api/users/bulk", 200, {"middleware", "bulk"}},
        RouteCase{"GET", "/api/users/alice", 200, {"middleware", "get"}, "", "", "alice"},
        RouteCase{"HEAD", "/api/users/alice", 200, {"middleware", "get"}, "", "", "alice"},
        RouteCase{"DELETE", "/api/users/alice", 200, {"middleware", "delete"}, "", "", "alice"},
        // a literal segment wins over {username} only for the method it names
        RouteCase{"GET", "/api/users/bulk", 200, {"middleware", "get"}, "", "", "bulk"},
        RouteCase{"DELETE", "/api/users/bulk", 200, {"middleware", "delete"}, "", "", "bulk"},
        // path values are decoded; literals compare with the decoded segment
        RouteCase{"GET", "/api/users/al%20ice", 200, {"middleware", "get"}, "", "", "al ice"},
        RouteCase{"GET", "/api/users/a%2Fb", 200, {"middleware", "get"}, "", "", "a/b"},
        RouteCase{"GET", "/api/users/%C3%A9", 200, {"middleware", "get"}, "", "", "\xC3\xA9"},
        RouteCase{"GET", "/api/%75sers", 200, {"middleware", "list"}},
        RouteCase{"POST", "/api/users/%62ulk", 200, {"middleware", "bulk"}},
        // another method on a routed path: 405 with every method of the matching routes
        RouteCase{"PUT", "/api/users", 405, kViaMiddleware, "GET, HEAD"},
        RouteCase{"POST", "/api/users", 405, kViaMiddleware, "GET, HEAD"},
        RouteCase{"PUT", "/api/users/x", 405, kViaMiddleware, "DELETE, GET, HEAD"},
        RouteCase{"POST", "/api/users/x", 405, kViaMiddleware, "DELETE, GET, HEAD"},
        RouteCase{"PUT", "/api/users/bulk", 405, kViaMiddleware, "DELETE, GET, HEAD, POST"},
        RouteCase{"get", "/api/users", 405, kViaMiddleware, "GET, HEAD"},
        // paths no route serves
        RouteCase{"GET", "/api/", 404, kViaMiddleware},
        RouteCase{"PUT", "/api/", 404, kViaMiddleware},
        RouteCase{"GET", "/api/users/", 404, kViaMiddleware},
        RouteCase{"PUT", "/api/users/", 404, kViaMiddleware},
        RouteCase{"GET", "/api/users/a/b", 404, kViaMiddleware},
        RouteCase{"DELETE", "/api/users/a/b", 404, kViaMiddleware},
        RouteCase{"GET", "/api/nothing", 404, kViaMiddleware}, RouteCase{"GET", "/", 404, {}},
        RouteCase{"POST", "/", 404, {}}, RouteCase{"GET", "/health", 404, {}},
        RouteCase{"GET", "/API/health", 404, {}}, RouteCase{"GET", "/apix", 404, {}},
        // the subtree without its slash, with any method
        RouteCase{"GET", "/api", 301, {}, "", "/api/"},
        RouteCase{"HEAD", "/api", 301, {}, "", "/api/"},
        RouteCase{"POST", "/api", 301, {}, "", "/api/"},
        RouteCase{"GET", "/api?x=1&y=2", 301, {}, "", "/api/?x=1&y=2"},
        // unclean paths are redirected before any handler runs, query kept
        RouteCase{"GET", "/api//users/../health?x=1", 301, {}, "", "/api/health?x=1"},
        RouteCase{"GET", "/api/./users", 301, {}, "", "/api/users"},
        RouteCase{"DELETE", "/api/users//alice", 301, {}, "", "/api/users/alice"},
        RouteCase{"GET", "//api", 301, {}, "", "/api/"},
        RouteCase{"GET", "/api/users/..", 301, {}, "", "/api/"},
        RouteCase{"GET", "/x/../", 301, {}, "", "/"},
        RouteCase{"GET", "/api/users/%2e%2e", 200, {"middleware", "get"}, "", "", ".."}));

// Answers are counted under the pattern of the innermost route that took the
// request: the router that finds a route says so on the request.
TEST(Router, NamesTheInnermostRouteThatTookTheRequest) {
  // (method, target, the pattern counted; "" for the router's own answers)
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"GET", "/api/health", "GET /api/health"},
      {"HEAD", "/api/health", "GET /api/health"},
      {"GET", "/api/users/alice", "GET /api/users/{username}"},
      {"DELETE", "/api/users/bob", "DELETE /api/users/{username}"},
      {"POST", "/api/users/bulk", "POST /api/users/bulk"},
      // taken by the subtree, where no route serves it
      {"POST", "/api/health", "/api/"},
      {"GET", "/api/nothing/here", "/api/"},
      {"GET", "/api//users", ""},
      {"GET", "/api", ""},
      {"GET", "/elsewhere", ""},
  };
  // One instance serves all rows, which works because serve makes a new request each time.
  ServiceRouters routers;
  for (const auto& [method, target, pattern] : cases) {
    const auto outcome = routers.serve(method, target);
    // A null pointer means that no route took the request. GET /api/users/alice is taken first by
    // "/api/" and then by the protected route, and the later one has to remain; POST /api/health
    // gets no further than "/api/".
    const metrics::RouteMetrics* counted = outcome.request.routeMetrics;
    EXPECT_EQ(counted ? counted->route() : "", pattern) << method << " " << target;
  }
}

TEST(Router, NotFoundAndMethodNotAllowedArePlainText) {
  ServiceRouters routers;
  // This answer comes from the root router and the 405 below from the protected one, so both must
  // write the same kind of plain text.
  const auto notFound = routers.serve("GET", "/nothing").response;
  EXPECT_EQ(notFound.body, "404 page not found\n");
  EXPECT_EQ(notFound.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(notFound.headers.get("X-Content-Type-Options"), "nosniff");

  const auto notAllowed = routers.serve("PUT", "/api/users").response;
  EXPECT_EQ(notAllowed.body, "Method Not Allowed\n");
  EXPECT_EQ(notAllowed.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(notAllowed.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, RedirectCarriesAPageOnlyForGet) {
  ServiceRouters routers;
  // The missing slash triggers the redirect. GET gets a small HTML page, HEAD the same content
  // type without the body, and POST neither of them.
  const auto get = routers.serve("GET", "/api").response;
  EXPECT_EQ(get.body, "<a href=\"/api/\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.headers.get("Content-Type"), "text/html; charset=utf-8");

  const auto head = routers.serve("HEAD", "/api").response;
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.get("Content-Type"), "text/html; charset=utf-8");

  const auto post = routers.serve("POST", "/api").response;
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.headers.get("Content-Type").has_value());
}

TEST(Router, RedirectPageEscapesTheTargetAndLocationIsAscii) {
  ServiceRouters routers;
  // The double slash is there only to force a redirect. The same target is then written twice with
  // different rules: unchanged in Location, but with HTML escapes in the page, where a bare quote
  // would end the href attribute.
  const auto quoted = routers.serve("GET", "//a\"<b>'&?q=1").response;
  EXPECT_EQ(quoted.headers.get("Location"), "/a\"<b>'&?q=1");
  EXPECT_EQ(quoted.body, "<a href=\"/a&#34;&lt;b&gt;&#39;&amp;?q=1\">Moved Permanently</a>.\n\n");

  // The two UTF-8 bytes of the last letter are percent-encoded one by one, since the header must
  // stay ASCII.
  const auto accented = routers.serve("GET", "//caf\xC3\xA9").response;
  EXPECT_EQ(accented.headers.get("Location"), "/caf%C3%A9");
}

TEST(Router, ARedirectTooLongToSendIs414AndEndsTheConnection) {
  ServiceRouters routers;
  // The Location echoes path and query: 8 KiB of it is still a redirect.
  const std::string fits = "//api/health?" + std::string(8192 - 12, 'q');
  // Cleaning removes one slash, leaving the 12 characters "/api/health?" in front of 8192 - 12
  // letters, so the Location is exactly 8192 bytes long.
  EXPECT_EQ(routers.serve("GET", fits).response.status, 301);
  EXPECT_EQ(routers.serve("GET", fits).response.headers.get("Location")->size(), 8192u);

  // The second target is one byte over the limit. The third has only 3002 bytes, but each \xE9
  // grows to "%E9", which makes 1 + 3 * 3000 = 9001, so the length has to be measured after
  // encoding.
  for (const auto& target :
       {"//api/health?" + std::string(70000, 'q'), "//api/health?" + std::string(8192 - 11, 'q'),
        "//" + std::string(3000, '\xE9')}) {
    const auto outcome = routers.serve("GET", target);
    EXPECT_EQ(outcome.response.status, 414) << target.size();
    EXPECT_EQ(outcome.response.body, "414 URI Too Long\n");
    EXPECT_FALSE(outcome.response.headers.get("Location").has_value());
    EXPECT_EQ(outcome.response.headers.get("Connection"), "close");
    EXPECT_EQ(outcome.response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // The refusal comes from the root router, before the middleware is reached.
    EXPECT_TRUE(outcome.calls.empty());
  }
}

TEST(Router, ARedirectNeverLeadsToAnotherSite) {
  ServiceRouters routers;
  // Browsers read a backslash in a URL like a slash, so a Location of "/\evil.example" would act
  // as "//evil.example" and name another host. Cleaning alone can produce such a path, as "/x/../"
  // in the last row does, so the backslash has to be encoded after cleaning. The query is encoded
  // in the same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/\\evil.example/.", "/%5Cevil.example"},
      {"//\\evil.example/", "/%5Cevil.example/"},
      {"/./\\/evil.example", "/%5C/evil.example"},
      {"/\\\\evil.example/..", "/"},
      {"/x/../\\evil.example?a=\\b", "/%5Cevil.example?a=%5Cb"},
  };
  for (const auto& [target, location] : cases) {
    const auto response = routers.serve("GET", target).response;
    EXPECT_EQ(response.status, 301) << target;
    EXPECT_EQ(response.headers.get("Location"), location) << target;
    // The location can be put in directly, because none of these rows contains a character that
    // HTML escapes.
    EXPECT_EQ(response.body, "<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
  }
}

TEST(Router, HandlersNeverRunForRedirects) {
  ServiceRouters routers;
  // The cleaned path is a registered POST route, yet not even the middleware may run: the client
  // has to send the request again to the new address.
  EXPECT_TRUE(routers.serve("POST", "/api/users/../users/bulk").calls.empty());
}

TEST(Router, MostSpecificRouteWinsWhateverTheOrderOfRegistration) {
  std::string reached;
  // The returned handler keeps its own copy of the name but refers to reached, which has to
  // outlive the router's use of it.
  const auto record = [&reached](std::string name) {
    return [&reached, name](Response&, Request&) { reached = name; };
  };
  Router router;
  router.handle("/", record("root"));
  router.handle("/a/", record("a-tree"));
  router.handle("GET /a/{x}/c", record("wild"));
  router.handle("GET /a/b/c", record("literal"));
  router.handle("/a/b/", record("ab-tree"));

  // Returns the name of the handler that ran or, when none did, the status as text, so both kinds
  // of outcome can be compared as strings. Clearing reached first keeps the name from an earlier
  // call out of the result.
  const auto route = [&](std::string method, std::string path) {
    reached.clear();
    Request request;
    request.method = std::move(method);
    request.rawPath = request.path = std::move(path);
    Response response;
    router.serve(response, request);
    return reached.empty() ? std::to_string(response.status) : reached;
  };
  // All five patterns match this path; the fully literal one wins although it was registered after
  // three broader ones.
  EXPECT_EQ(route("GET", "/a/b/c"), "literal");
  // The {x} segment is more specific than the subtree "/a/", which matches as well.
  EXPECT_EQ(route("GET", "/a/z/c"), "wild");
  EXPECT_EQ(route("GET", "/a/b/d"), "ab-tree");
  EXPECT_EQ(route("GET", "/a/z/d"), "a-tree");
  EXPECT_EQ(route("GET", "/b"), "root");
  EXPECT_EQ(route("PUT", "/a/b/c"), "ab-tree");  // a route without a method serves the rest
  // The redirect to "/a/b/" comes before the broader "/a/", which also covers this path.
  EXPECT_EQ(route("GET", "/a/b"), "301");        // the subtree without its slash
}

TEST(Router, PathValuesByName) {
  Router router;
  std::string seen;
  router.handle("GET /teams/{team}/members/{member}", [&seen](Response&, Request& request) {
    // The third lookup uses a name the pattern does not have and has to give an empty string,
    // which is why the expected text ends in a bar.
    seen = std::string(request.pathValue("team")) + "|" + std::string(request.pathValue("member")) +
           "|" + std::string(request.pathValue("other"));
  });
  Request request;
  request.method = "GET";
  // The value seen below is "r&d", the decoded form, while matching a raw path keeps an encoded
  // slash from splitting a segment.
  request.rawPath = "/teams/r%26d/members/bob";
  request.path = "/teams/r&d/members/bob";
  Response response;
  router.serve(response, request);
  EXPECT_EQ(seen, "r&d|bob|");
}

TEST(Router, MovedRouterKeepsItsRoutes) {
  Router first;
  bool reached = false;
  first.handle("GET /x", [&reached](Response&, Request&) { reached = true; });
  // Routes and the handlers they own have to move along; first is not used after this.
  Router second = std::move(first);
  Request request;
  request.method = "GET";
  request.rawPath = request.path = "/x";
  Response response;
  second.serve(response, request);
  EXPECT_TRUE(reached);
}

// Input path and its normal form; the input may be empty or lack the leading slash.
struct CleanCase {
  std::string path;
  std::string clean;
};

class CleanUrlPathTable : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanUrlPathTable, Cleans) {
  EXPECT_EQ(cleanUrlPath(GetParam().path), GetParam().clean) << GetParam().path;
}

// The result starts with a slash, and a trailing slash survives, but a final "." or ".." does not
// leave one: "/a/b/../" gives "/a/" and "/a/b/.." gives "/a". Steps above the root stop there.
// Only whole "." and ".." segments are special, so "/..." and "/.a/..b" stay, and so does
// "%2e%2e", because nothing is decoded here.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanUrlPathTable,
    ::testing::Values(CleanCase{"", "/"}, CleanCase{"/", "/"}, CleanCase{"a", "/a"},
                      CleanCase{"a/", "/a/"}, CleanCase{"//", "/"}, CleanCase{"/a//b", "/a/b"},
                      CleanCase{"/a/./b/", "/a/b/"}, CleanCase{"/a/../b", "/b"},
                      CleanCase{"/a/b/..", "/a"}, CleanCase{"/a/b/../", "/a/"},
                      CleanCase{"/../a", "/a"}, CleanCase{"/..", "/"}, CleanCase{"/../", "/"},
                      CleanCase{"/.", "/"}, CleanCase{"/a/.", "/a"}, CleanCase{"/a/./", "/a/"},
                      CleanCase{"/...", "/..."}, CleanCase{"/.a/..b", "/.a/..b"},
                      CleanCase{"/a/%2e%2e", "/a/%2e%2e"}, CleanCase{"a/..", "/"},
                      CleanCase{"/a///b//", "/a/b/"}, CleanCase{"/api/users", "/api/users"}));

}  // namespace
}  // namespace quorvane::http

namespace quorvane::http {
namespace {

// Before a body is read: the router's own answers come at once, a gated
// route answers what its gate says, and everything else goes on.
TEST(AnswerBeforeBody, KeepsTheRoutingOrderAndRunsOnlyTheGateOfTheRouteReached) {
  // The router gets a registry, because the loop below tells routed requests from the router's own
  // answers by their routeMetrics pointer.
  Router router(std::make_shared<metrics::Registry>());
  std::vector<std::string> gated;
  router.handle("GET /api/health", [](Response&, Request&) {});
  router.handle(
      "/api/", [](Response&, Request&) {},
      [&](Request& request) -> std::optional<Response> {
        // Logged before the decision, so the list holds refused and admitted requests alike.
        gated.push_back(request.method + " " + request.rawPath);
        if (request.headers.get("Authorization")) {
          // A gate may write to the request it admits, and the loop checks that the change is
          // still there afterwards. An empty optional means the gate has no objection and the body
          // can be read.
          request.actor = "ops";
          return std::nullopt;
        }
        Response refusal;
        refusal.status = 401;
        return refusal;
      });

  struct Case {
    std::string method;
    std::string path;
    bool authorized;
    int status;  // 0: nothing answered, the body is read
  };
  // GET and HEAD on the health route have no gate and go on, while POST on the same path falls to
  // the subtree and is refused with 401. The unclean paths lie under the gated subtree too, yet
  // the redirect comes first.
  const std::vector<Case> cases = {
      {"POST", "/api/users/bulk", false, 401},
      {"POST", "/api/users/bulk", true, 0},
      {"POST", "/api/health", false, 401},
      {"GET", "/api/health", false, 0},
      {"HEAD", "/api/health", false, 0},
      {"POST", "/api//users/bulk", false, 301},
      {"POST", "/api/users/../health", false, 301},
      {"POST", "/api", false, 301},
      {"POST", "/elsewhere", false, 404},
      {"PUT", "/", false, 404},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.rawPath = request.path = c.path;
    if (c.authorized) request.headers.add("Authorization", "Bearer t");
    const auto answer = router.answerBeforeBody(request);
    // An empty answer stands for status 0, as the table writes it.
    EXPECT_EQ(answer ? answer->status : 0, c.status) << c.method << " " << c.path;
    // a gate's answer is counted under the route it guards; the router's own under none
    const bool routed = c.status == 0 || c.status == 401;
    EXPECT_EQ(request.routeMetrics != nullptr, routed) << c.method << " " << c.path;
    if (c.authorized) {
      EXPECT_EQ(request.actor, "ops");
    }
  }
  // Only the first three rows get as far as the gate: redirects, 404s and the ungated health route
  // must leave no entry.
  EXPECT_EQ(gated, (std::vector<std::string>{"POST /api/users/bulk", "POST /api/users/bulk",
                                             "POST /api/health"}));
}

}  // namespace
}  // namespace quorvane::http

namespace quorvane::http {
namespace {

// Without waiting: the router's own answers, and the routes with a quick
// handler as far as it answers; every other request is declined untouched
// and then served by the handlers as before.
TEST(ServeQuickly, AnswersOnlyWhatNeedsNoWaiting) {
  // Inner and root repeat the nesting of the service: the root's quick handler passes the request
  // to the quick side of the inner router. A quick handler is the last argument of handle and
  // returns true when it has answered, false when the request needs the normal handler.
  Router inner;
  std::vector<std::string> calls;
  inner.handle(
      "GET /api/users/{username}", [&](Response&, Request&) { calls.push_back("get"); }, {}, {},
      [&](Response& response, Request& request) {
        calls.push_back("get quickly");
        // Declines only after logging, so the test can see that it was asked. The response is left
        // untouched, as the normal handler will fill it later.
        if (request.pathValue("username") == "busy") return false;
        response.body = std::string(request.pathValue("username"));
        return true;
      });
  // Has no quick handler, so the inner router has to decline it by itself.
  inner.handle("DELETE /api/users/{username}",
               [&](Response&, Request&) { calls.push_back("delete"); });
  Router root;
  root.handle("GET /api/health", [&](Response&, Request&) { calls.push_back("health"); });
  root.handle(
      "/api/",
      [&](Response& response, Request& request) {
        calls.push_back("auth");
        inner.serve(response, request);
      },
      {}, {},
      [&](Response& response, Request& request) {
        calls.push_back("auth quickly");
        // The inner result must be handed on: returning true here for a declined request would
        // leave it without an answer.
        return inner.serveQuickly(response, request);
      });

  // For a row that is not answered, status and body are placeholders that the loop does not
  // compare.
  struct Case {
    std::string method;
    std::string path;
    bool answered;
    int status;
    std::string body;
    std::vector<std::string> calls;
  };
  // The PUT row counts as answered although no quick handler of the inner router ran, because a
  // 405 is the router's own answer and needs no waiting. GET /api/health is declined with an empty
  // log: its route has only a normal handler. In the HEAD row the value arrives decoded, as "r&d".
  const std::vector<Case> cases = {
      {"GET", "/api/users/ann", true, 200, "ann", {"auth quickly", "get quickly"}},
      {"HEAD", "/api/users/r%26d", true, 200, "r&d", {"auth quickly", "get quickly"}},
      {"GET", "/api/users/busy", false, 0, "", {"auth quickly", "get quickly"}},
      {"DELETE", "/api/users/ann", false, 0, "", {"auth quickly"}},
      {"PUT", "/api/users/ann", true, 405, "Method Not Allowed\n", {"auth quickly"}},
      {"GET", "/api/health", false, 0, "", {}},
      {"GET", "/api//health", true, 301, "", {}},
      {"GET", "/elsewhere", true, 404, "404 page not found\n", {}},
  };
  for (const auto& c : cases) {
    calls.clear();
    Request request;
    request.method = c.method;
    request.rawPath = c.path;
    request.path = percentDecode(c.path).value_or(c.path);
    Response response;
    const std::string what = c.method + " " + c.path;
    EXPECT_EQ(root.serveQuickly(response, request), c.answered) << what;
    EXPECT_EQ(calls, c.calls) << what;
    // A declined request has no answer yet, so there is nothing more to compare.
    if (!c.answered) continue;
    EXPECT_EQ(response.status, c.status) << what;
    // The redirect row leaves its body empty in the table, though the router writes a page for
    // GET.
    if (c.status != 301) {
      EXPECT_EQ(response.body, c.body) << what;
    }
  }

  // What was declined is served by the handlers.
  calls.clear();
  Request declined;
  declined.method = "GET";
  declined.rawPath = declined.path = "/api/users/busy";
  Response response;
  // The same request and response go on to serve, so the first pass must leave nothing in them
  // that would disturb the second.
  ASSERT_FALSE(root.serveQuickly(response, declined));
  root.serve(response, declined);
  // Both passes appear in full: the quick handlers ran and declined, then the normal ones started
  // from the root again. Work done in a quick handler is therefore repeated for a declined
  // request.
  EXPECT_EQ(calls, (std::vector<std::string>{"auth quickly", "get quickly", "auth", "get"}));
}

}  // namespace
}  // namespace quorvane::http
