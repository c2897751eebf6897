#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/application.hpp"
#include "app/build_info.hpp"
#include "database/database.hpp"
#include "platform/text.hpp"
#include "test_support.hpp"

namespace quorvane::app {
namespace {

// The body before its last member, the build's version (app/build_info),
// whatever its text; "" when the body does not end with it.
std::string withoutVersion(const std::string& body) {
  const std::string last = platform::concat(R"(,"version":")", version(), "\"}\n");
  return body.ends_with(last) ? body.substr(0, body.size() - last.size()) : "";
}

TEST(Health, OkWithMembersInKeyOrder) {
  testing::TempDir dir;
  auto db = testing::initQuietly(dir / "q.db");
  ASSERT_TRUE(db);
  Application application(config::Config{}, db);
  http::Request request;
  http::Response response;
  application.handleHealth(response, request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(
      std::regex_match(withoutVersion(response.body),
                       std::regex(R"re(\{"status":"ok","time":"[-0-9T:]+(Z|[+-]\d\d:\d\d)")re")))
      << response.body;

  db->close();  // a closed handle cannot give a connection
  http::Response failed;
  application.handleHealth(failed, request);
  EXPECT_EQ(failed.status, 503);
  EXPECT_TRUE(std::regex_match(
      withoutVersion(failed.body),
      std::regex(R"(\{"error":"database connection failed","status":"error","time":"[^"]+")")))
      << failed.body;
}

// On the I/O thread the health check uses an idle connection only; without
// one it declines, and the handler answers.
TEST(Health, TheQuickFormAnswersWithAnIdleConnectionAndDeclinesWithout) {
  testing::TempDir dir;
  auto db = testing::initQuietly(dir / "q.db");
  ASSERT_TRUE(db);
  Application application(config::Config{}, db);
  http::Request request;
  http::Response quick;
  ASSERT_TRUE(application.answerHealthQuickly(quick, request));
  EXPECT_EQ(quick.status, 200);
  // Compared only up to where the changing time begins.
  EXPECT_TRUE(quick.body.starts_with("{\"status\":\"ok\",\"time\":\"")) << quick.body;

  db->close();
  http::Response declined;
  EXPECT_FALSE(application.answerHealthQuickly(declined, request));
  // A declined call must leave the body empty, so that the handler can still give the whole
  // answer.
  EXPECT_EQ(declined.body, "");
}

}  // namespace
}  // namespace quorvane::app
