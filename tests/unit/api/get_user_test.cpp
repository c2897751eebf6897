/*
 * Sends the same lookups through both of UsersHandler's ways to answer a GET and compares the
 * responses, first over a database that holds the single user alice, then with the users table
 * gone. The handler is called directly, so the requests are built by hand with what routing would
 * have filled in.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/users_handler.hpp"
#include "test_support.hpp"

namespace quorvane::api {
namespace {

// The path is built before username is moved into pathValues; the other way round it would be
// built from a moved-from string.
http::Request lookup(std::string method, std::string username) {
  http::Request request;
  request.method = std::move(method);
  request.rawPath = request.path = "/api/users/" + username;
  request.pathValues["username"] = std::move(username);
  return request;
}

// The quick form answers every lookup exactly as handleGet does; where the
// database fails it declines with nothing written, and handleGet reports it.
TEST(GetUser, TheQuickFormAnswersAsTheHandlerAndDeclinesDatabaseFailures) {
  testing::TempDir dir;
  auto db = testing::initQuietly(dir / "q.db");
  ASSERT_TRUE(
      db->exec("INSERT INTO users (username, displayname, email, password_hash, groups) "
               "VALUES ('alice', 'Alice', 'alice@example.org', 'h', '[\"dev\"]')"));
  auto service = std::make_shared<const users::UsersService>(db, nullptr, nullptr);
  const UsersHandler handler(service, nullptr, nullptr);
  const std::vector<http::Request> requests = {
      lookup("GET", "alice"),
      lookup("GET", "nosuch"),
      lookup("HEAD", "alice"),
      lookup("GET", ""),
  };
  for (const auto& request : requests) {
    // Each form gets its own copy, so that a change one of them makes to its request cannot reach
    // the other.
    http::Request forHandler = request;
    http::Request forQuick = request;
    http::Response expected;
    http::Response quick;
    handler.handleGet(expected, forHandler);
    ASSERT_TRUE(handler.answerGetQuickly(quick, forQuick)) << request.method << " " << request.path;
    EXPECT_EQ(quick.status, expected.status) << request.path;
    EXPECT_EQ(quick.body, expected.body) << request.path;
    // Headers are compared by their number alone, so a differing name or value would not show
    // here.
    EXPECT_EQ(quick.headers.all().size(), expected.headers.all().size()) << request.path;
  }

  // The handle stays open and just the query fails, which is a failure of the database and not an
  // unknown user.
  ASSERT_TRUE(db->exec("DROP TABLE users"));
  http::Request request = lookup("GET", "alice");
  http::Response quick;
  EXPECT_FALSE(handler.answerGetQuickly(quick, request));
  EXPECT_EQ(quick.body, "");
  http::Response reported;
  // The request that was declined goes on to handleGet, so the quick attempt must leave it fit for
  // use.
  handler.handleGet(reported, request);
  EXPECT_EQ(reported.status, 500);
  EXPECT_EQ(reported.body,
            "{\"error\": {\"code\": \"500\", \"message\": \"Database error: no such table: "
            "users\"}}");
}

}  // namespace
}  // namespace quorvane::api
