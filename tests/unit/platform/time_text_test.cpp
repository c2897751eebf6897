/*
 * Checks the conversions between stored SQLite times, RFC 3339 texts and Unix seconds. Stored
 * texts that cannot be read come back as they are, while parseRfc3339 answers nullopt. One
 * instant, 1714557600 or 2024-05-01 10:00:00 UTC, runs through the zone and parsing tests.
 */
#include "platform/time_text.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.hpp"

namespace quorvane::platform {
namespace {

struct StoredCase {
  std::string stored;
  std::string rendered;
};

class StoredTimes : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredTimes, RenderAsRfc3339) {
  EXPECT_EQ(sqliteTimeToRfc3339(GetParam().stored), GetParam().rendered);
}

// A time without a zone is taken as UTC, and a given offset is kept, not converted. Trailing zeros
// of the fraction go: .250 becomes .25 and .000 vanishes. A date that does not exist, such as
// 2023-02-29, or junk after the time leaves the whole text unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredTimes,
    ::testing::Values(StoredCase{"2024-05-01 10:00:00", "2024-05-01T10:00:00Z"},
                      StoredCase{"2024-05-01T10:00:00", "2024-05-01T10:00:00Z"},
                      StoredCase{"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
                      StoredCase{"2024-05-01 10:00:00.250", "2024-05-01T10:00:00.25Z"},
                      StoredCase{"2024-05-01 10:00:00.000", "2024-05-01T10:00:00Z"},
                      StoredCase{"2024-05-01 10:00", "2024-05-01T10:00:00Z"},
                      StoredCase{"2024-05-01", "2024-05-01T00:00:00Z"},
                      StoredCase{"2024-05-01 10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
                      StoredCase{"2024-02-29 23:59:59", "2024-02-29T23:59:59Z"},
                      StoredCase{"2023-02-29 10:00:00", "2023-02-29 10:00:00"},
                      StoredCase{"2024-13-01 10:00:00", "2024-13-01 10:00:00"},
                      StoredCase{"yesterday", "yesterday"}, StoredCase{"", ""},
                      StoredCase{"2024-05-01 10:00:00 junk", "2024-05-01 10:00:00 junk"}));

TEST(LocalTimes, UseZForUtcAndTheOffsetElsewhere) {
  {
    testing::ScopedEnv zone("TZ", "UTC");
    // Makes the C library read TZ again; without it the zone used before could stay in force.
    tzset();
    EXPECT_EQ(rfc3339Local(1714557600), "2024-05-01T10:00:00Z");
  }
  {
    testing::ScopedEnv zone("TZ", "Etc/GMT-2");  // two hours east of UTC
    tzset();
    EXPECT_EQ(rfc3339Local(1714557600), "2024-05-01T12:00:00+02:00");
  }
  {
    // A negative offset that is no whole number of hours: 10:00 less 2:30 is 07:30.
    testing::ScopedEnv zone("TZ", "America/St_Johns");
    tzset();
    EXPECT_EQ(rfc3339Local(1714557600), "2024-05-01T07:30:00-02:30");
  }
  // The last ScopedEnv is gone, so the library must follow the environment once more.
  tzset();
  EXPECT_TRUE(std::regex_match(rfc3339LocalNow(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

TEST(TimeText, Rfc3339DateTimes) {
  // The offset is taken off: 12:00+02:00 and 07:30-02:30 are both 10:00 UTC. A fraction is cut,
  // not rounded, so .999 stays in the same second. Seconds and a zone are required, and an offset
  // needs its colon.
  const std::pair<std::string_view, std::optional<std::time_t>> cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600},
      {"2024-05-01t10:00:00z", 1714557600},
      {"2024-05-01 10:00:00Z", 1714557600},
      {"2024-05-01T12:00:00+02:00", 1714557600},
      {"2024-05-01T07:30:00-02:30", 1714557600},
      {"2024-05-01T10:00:00.999Z", 1714557600},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01T10:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-13-01T10:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00+0200", std::nullopt},
      {"2024-05-01T10:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseRfc3339(text), expected) << text;
  EXPECT_EQ(sqliteUtcText(1714557600), "2024-05-01 10:00:00");
}

}  // namespace
}  // namespace quorvane::platform
