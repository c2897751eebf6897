/*
 * Checks how an expiry moment is read from a request and how a user update then changes the stored
 * one. Reading turns an RFC 3339 text into a UTC text, or refuses it with a reason, measured
 * against a time passed in by the caller. Applying an update edits the user's fields in place and
 * returns the names of members that changed.
 */
#include "users/expiry.hpp"

#include <gtest/gtest.h>

#include "users/user_update.hpp"

namespace quorvane::users {
namespace {

// A fixed time keeps the results independent of the day the tests run.
constexpr std::time_t kNow = 1'796'000'000;  // 2026-11-30T00:53:20Z

TEST(ReadExpiry, AFutureRfc3339MomentIsStoredInUtc) {
  struct Case {
    const char* text;
    const char* stored;  // "" when refused
    const char* why;
  };
  // The offset is taken off to reach UTC, so 12:00 at +02:00 is stored as 10:00, and fractions of
  // a second are dropped. The moment must be strictly later than now. A text without a time or an
  // offset is refused, as is 29 February 2099, which is not a leap year.
  const Case cases[] = {
      {"2099-06-01T12:00:00Z", "2099-06-01 12:00:00", ""},
      {"2099-06-01T12:00:00+02:00", "2099-06-01 10:00:00", ""},
      {"2099-06-01t12:00:00.75z", "2099-06-01 12:00:00", ""},
      {"2020-01-01T00:00:00Z", "", "must be in the future"},
      {"2026-11-30T00:53:20Z", "", "must be in the future"},  // now itself
      {"2099-06-01", "", "must be an RFC 3339 date-time, such as 2026-12-14T10:00:00Z"},
      {"2099-06-01T12:00:00", "", "must be an RFC 3339 date-time, such as 2026-12-14T10:00:00Z"},
      {"2099-02-29T12:00:00Z", "", "must be an RFC 3339 date-time, such as 2026-12-14T10:00:00Z"},
      {"", "", "must be an RFC 3339 date-time, such as 2026-12-14T10:00:00Z"},
  };
  for (const auto& c : cases) {
    auto read = readExpiry(c.text, kNow);
    if (*c.stored != '\0') {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, c.stored) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message(), c.why) << c.text;
      EXPECT_EQ(read.error().kind(), platform::ErrorKind::invalid) << c.text;
    }
  }
}

// Only the disabled flag and the expiry vary between the cases; the other fields are fixed.
database::EditableUser disabledUntil(std::string expiresAt, bool disabled) {
  return {"Ann", "ann@example.org", "[]", disabled, "", std::move(expiresAt)};
}

TEST(ApplyUserUpdate, EnablingClearsTheExpiryUnlessTheUpdateGivesOne) {
  struct Case {
    const char* what;
    UserUpdate update;
    database::EditableUser before;
    std::string expiresAfter;
    std::vector<std::string_view> members;
  };
  UserUpdate enable;
  enable.disabled = false;
  UserUpdate enableWithNew = enable;
  enableWithNew.expiresAt = "2099-01-01 00:00:00";
  // An empty string asks for the expiry to be cleared, which differs from leaving the member unset
  // as the disable update does.
  UserUpdate clear;
  clear.expiresAt = "";
  UserUpdate disable;
  disable.disabled = true;
  // The expiry is cleared only when a disabled user becomes enabled: enabling someone already
  // enabled keeps it. The members list expires_at only when its value really changed, so clearing
  // an expiry that is not there reports nothing.
  const Case cases[] = {
      {"enabling", enable, disabledUntil("2026-01-01 00:00:00", true), "", {"expires_at"}},
      {"enabling with a new one",
       enableWithNew,
       disabledUntil("2026-01-01 00:00:00", true),
       "2099-01-01 00:00:00",
       {"expires_at"}},
      {"already enabled",
       enable,
       disabledUntil("2099-01-01 00:00:00", false),
       "2099-01-01 00:00:00",
       {}},
      {"disabling keeps it",
       disable,
       disabledUntil("2099-01-01 00:00:00", false),
       "2099-01-01 00:00:00",
       {}},
      {"null clears it", clear, disabledUntil("2099-01-01 00:00:00", false), "", {"expires_at"}},
      {"null without one", clear, disabledUntil("", false), "", {}},
  };
  for (const auto& c : cases) {
    auto fields = c.before;
    auto changes = applyUserUpdate(c.update, fields);
    ASSERT_TRUE(changes) << c.what;
    EXPECT_EQ(fields.expiresAt, c.expiresAfter) << c.what;
    EXPECT_EQ(changes->members, c.members) << c.what;
  }
}

}  // namespace
}  // namespace quorvane::users
