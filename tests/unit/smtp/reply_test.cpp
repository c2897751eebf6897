#include <gtest/gtest.h>

#include "smtp/reply.hpp"

namespace quorvane::smtp {
namespace {

using State = ReplyParse::State;

std::string repeated(const std::string& line, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += line;
  return text;
}

struct CompleteCase {
  std::string name;
  std::string bytes;
  int code;
  std::vector<std::string> lines;
  std::size_t used;
};

class CompleteReplies : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteReplies, AreReadUpToTheirLastLine) {
  const CompleteCase& c = GetParam();
  const ReplyParse parse = parseReply(c.bytes);
  ASSERT_EQ(parse.state, State::kComplete) << parse.error;
  EXPECT_EQ(parse.reply.code, c.code);
  EXPECT_EQ(parse.reply.lines, c.lines);
  EXPECT_EQ(parse.used, c.used);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CompleteReplies,
    ::testing::Values(
        CompleteCase{
            "greeting", "220 mail.example.org ESMTP\r\n", 220, {"mail.example.org ESMTP"}, 28},
        CompleteCase{"multiLineStopsAtItsEnd",
                     "250-first\r\n250-SIZE 100\r\n250 HELP\r\n354 next",
                     250,
                     {"first", "SIZE 100", "HELP"},
                     35},
        CompleteCase{"codeAlone", "250\r\n", 250, {""}, 5},
        CompleteCase{"bareLineFeed", "221 bye\n", 221, {"bye"}, 8},
        CompleteCase{"continuationWithoutText", "250-\r\n250 ok\r\n", 250, {"", "ok"}, 14}),
    [](const ::testing::TestParamInfo<CompleteCase>& info) { return info.param.name; });

TEST(ReplyParse, WaitsForTheRestOfAReply) {
  for (const std::string& bytes :
       {std::string(), std::string("25"), std::string("250-first\r\n250-second\r\n"),
        repeated("x", kMaxReplyLineBytes)}) {
    EXPECT_EQ(parseReply(bytes).state, State::kIncomplete) << bytes.substr(0, 40);
  }
}

struct InvalidCase {
  std::string name;
  std::string bytes;
  std::string error;
};

class InvalidReplies : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidReplies, AreRefused) {
  const InvalidCase& c = GetParam();
  const ReplyParse parse = parseReply(c.bytes);
  ASSERT_EQ(parse.state, State::kInvalid);
  EXPECT_EQ(parse.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, InvalidReplies,
    ::testing::Values(
        InvalidCase{"noCode", "hello there\r\n", "malformed reply line \"hello there\""},
        InvalidCase{"codeOutOfRange", "650 no\r\n", "malformed reply line \"650 no\""},
        InvalidCase{"badSeparator", "250_ok\r\n", "malformed reply line \"250_ok\""},
        InvalidCase{"emptyLine", "\r\n", "malformed reply line \"\""},
        InvalidCase{"onlyTheStartIsQuoted", repeated("y", 1000) + "\n",
                    "malformed reply line \"" + repeated("y", 80) + "\""},
        InvalidCase{"codesDiffer", "250-a\r\n550 b\r\n",
                    "reply lines with different codes 250 and 550"},
        InvalidCase{"openLineTooLong", repeated("x", kMaxReplyLineBytes + 1),
                    "reply line too long"},
        InvalidCase{"lineTooLong", "250 " + repeated("x", kMaxReplyLineBytes) + "\r\n",
                    "reply line too long"},
        InvalidCase{"tooManyLines", repeated("250-x\r\n", kMaxReplyLines + 1),
                    "reply has too many lines"},
        InvalidCase{"tooLong", repeated("250-" + repeated("x", 4000) + "\r\n", 20),
                    "reply too long"}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return info.param.name; });

TEST(ReplyMessage, IsCodeAndTextOnOneLine) {
  EXPECT_EQ((Reply{550, {"5.1.1 unknown user"}}).message(), "550 5.1.1 unknown user");
  EXPECT_EQ((Reply{250, {"first", "", "second"}}).message(), "250 first second");
  EXPECT_EQ((Reply{354, {""}}).message(), "354");
  EXPECT_EQ((Reply{550, {std::string("bad\x1b[31m\x7ftext\0", 14)}}).message(),
            "550 bad?[31m?text?");
}

}  // namespace
}  // namespace quorvane::smtp
