#include "http/error_reply.hpp"

#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

using platform::Error;
using platform::ErrorKind;

TEST(ErrorReply, EachKindHasItsStatus) {
  const struct {
    ErrorKind kind;
    int status;
  } cases[] = {{ErrorKind::internal, 500}, {ErrorKind::notFound, 404}, {ErrorKind::conflict, 409},
               {ErrorKind::busy, 503},     {ErrorKind::invalid, 400},  {ErrorKind::forbidden, 403}};
  for (const auto& c : cases) {
    EXPECT_EQ(statusOf(c.kind), c.status);
    Response response;
    writeError(response, Error("m", c.kind));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body,
              "{\"error\": {\"code\": \"" + std::to_string(c.status) + "\", \"message\": \"m\"}}");
  }
}

// The routes whose answers the base behaviour fixed answer a busy database
// as any other database failure, without Retry-After; the rest is the same.
TEST(ErrorReply, TheBaseRoutesAnswerABusyDatabaseWith500) {
  for (const auto kind : {ErrorKind::internal, ErrorKind::notFound, ErrorKind::conflict,
                          ErrorKind::busy, ErrorKind::invalid, ErrorKind::forbidden}) {
    Response response;
    writeError(response, Error("Database error: database is locked", kind), Answers::base);
    const int status = kind == ErrorKind::busy ? 500 : statusOf(kind);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(statusOf(kind, Answers::base), status);
    EXPECT_FALSE(response.headers.get("Retry-After").has_value());
  }
}

TEST(ErrorReply, ABusyDatabaseSaysWhenToTryAgainAndNothingElseDoes) {
  for (const auto kind : {ErrorKind::internal, ErrorKind::notFound, ErrorKind::conflict,
                          ErrorKind::busy, ErrorKind::invalid}) {
    Response response;
    writeError(response, Error("Database error: database is locked", kind));
    const auto retry = response.headers.get("Retry-After");
    if (kind == ErrorKind::busy) {
      ASSERT_TRUE(retry.has_value());
      // Compared with the constant rather than a number, so the wait can change without touching
      // this test.
      EXPECT_EQ(*retry, std::to_string(kBusyRetrySeconds));
    } else {
      EXPECT_FALSE(retry.has_value()) << *retry;
    }
  }
}

}  // namespace
}  // namespace quorvane::http
