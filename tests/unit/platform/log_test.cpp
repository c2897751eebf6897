/*
 * Checks the shape of a log line, the plain line written to stdout, and the escaping of control
 * characters that both share. A SourceLocation taken in the test supplies the file name and line
 * number. The escaping cases run through escapeControls and through printLine with stdout
 * captured, so the two cannot drift apart.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.hpp"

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

// A value from outside (an address, a path segment, a server's reply, a text
// of the users file) must not forge a second line or steer a terminal.
TEST(LogLine, WritesControlCharactersAsEscapes) {
  const auto where = SourceLocation::current();
  const std::string line =
      formatLogLine("Welcome email sent to a@x\n2026/01/01 00:00:00 main.cpp:1: forged\n", where);
  // The message holds two newlines: the inner one becomes a backslash and an n, the last one
  // serves as the line end, so the count is 1.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_TRUE(
      line.ends_with(": Welcome email sent to a@x\\n2026/01/01 00:00:00 main.cpp:1: forged\n"))
      << line;

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\rb", "a\\rb"},
      {"tab\tstays", "tab\tstays"},
      {"esc\x1b[31mred", "esc\\x1b[31mred"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      {"next line \xc2\x85 here", "next line \\u0085 here"},
      {"é ü ✓ \\ kept", "é ü ✓ \\ kept"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(escapeControls(text), escaped) << text;
    ::testing::internal::CaptureStdout();
    printLine(text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), escaped + "\n") << text;
  }
}

}  // namespace
}  // namespace quorvane::platform
