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

}  // namespace
}  // namespace quorvane::platform
