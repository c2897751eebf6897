/*
 * Checks two helpers: parseBool, which knows twelve exact spellings and gives nullopt for the
 * other words tried, and splitText, which cuts at the separator and drops nothing.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(ParseBool, TakesExactlyTheTwelveWords) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(yes), true);
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(parseBool(no), false);
  for (const char* other : {"", "yes", "no", "on", "tRUE", " true", "true ", "2", "FaLsE"}) {
    EXPECT_EQ(parseBool(other), std::nullopt) << other;
  }
}

TEST(SplitText, KeepsEveryPieceEmptyOnesIncluded) {
  // There is one piece more than there are separators: "-a-" has two and gives three, and the
  // empty text gives one empty piece.
  const struct {
    std::string_view text;
    char separator;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"en-US", '-', {"en", "US"}},
      {"a--b", '-', {"a", "", "b"}},
      {"-a-", '-', {"", "a", ""}},
      {"", '-', {""}},
      {"$argon2id$v=19", '$', {"", "argon2id", "v=19"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitText(c.text, c.separator), c.pieces) << c.text;
}

}  // namespace
}  // namespace quorvane::platform
