#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quorvane::platform {
namespace {

TEST(LogLine, HasLocalDateTimeShortSourceAndOneLineEnd) {
  const auto where = SourceLocation::current();
  const std::string line = formatLogLine("hello", where);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: hello\n)")))
      << line;
  EXPECT_EQ(formatLogLine("ends\n", where).find("ends\n\n"), std::string::npos);
}

TEST(PrintLine, WritesThePlainLineToStdout) {
  ::testing::internal::CaptureStdout();
  printLine("✓ done");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "✓ done\n");
}

}  // namespace
}  // namespace quorvane::platform
