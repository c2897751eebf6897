// The reading of Authelia's storage commands' answers, as
// internal/commands/storage_run.go prints them (text/tabwriter tables).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authelia/storage_commands.hpp"

namespace quorvane::authelia {
namespace {

// Both the cause and the user have to match. The name is compared as a whole, so 'j.smith2' does
// not pass for j.smith, and a locked database stays a real failure instead of reading as nothing
// to delete.
TEST(StorageCommandsTest, OnlyTheNoConfigurationCauseMeansNothingToDelete) {
  struct Case {
    std::string output;
    bool nothing;
  };
  const std::vector<Case> cases = {
      {"Error: failed to delete TOTP configuration for user 'j.smith': no TOTP configuration for "
       "user\n",
       true},
      {"Error: failed to delete TOTP configuration for user 'j.smith': database is locked\n",
       false},
      // another user's message says nothing about this one
      {"Error: failed to delete TOTP configuration for user 'j.smith2': no TOTP configuration for "
       "user\n",
       false},
      {"Error: unknown command \"totp\" for \"authelia storage user\"\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saysNoTotpConfiguration(c.output, "j.smith"), c.nothing) << c.output;
  }
}

TEST(StorageCommandsTest, ReadsTheWebAuthnListByColumn) {
  const std::string output =
      "WebAuthn Credentials for user 'j.smith':\n\n"
      "ID    KID                 Description\n"
      "1     a2lkLW9uZQ          YubiKey 5 NFC\n"
      "12    a2lkLXR3bw          Téléphone de Jean\n";
  // Cells are found by column, not by splitting at blanks, which would break "YubiKey 5 NFC" into
  // three. The title and the empty line before the header have to be skipped.
  auto keys = parseWebAuthnList(output);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2U);
  EXPECT_EQ((*keys)[0].id, "1");
  EXPECT_EQ((*keys)[0].kid, "a2lkLW9uZQ");
  EXPECT_EQ((*keys)[0].description, "YubiKey 5 NFC");
  EXPECT_EQ((*keys)[1].description, "Téléphone de Jean");
  EXPECT_TRUE(
      saysNoWebAuthnCredentials("Error: user 'j.smith' has no WebAuthn credentials\n", "j.smith"));
}

// The é of josé takes two bytes in UTF-8, so the later cells of that row start one byte further on
// than their headings. The expected values hold all the same, and the blank last cell reads as an
// empty reason.
TEST(StorageCommandsTest, ReadsBansWhoseExpiresAndReasonHoldSpaces) {
  const std::string output =
      "ID Username Expires             Source     Reason\n"
      "3  j.smith  2026-12-15 10:05:00 regulation Exceeded the maximum retries\n"
      "4  josé     never               cli        \n";
  auto bans = parseUserBans(output);
  ASSERT_TRUE(bans) << bans.error().message();
  ASSERT_EQ(bans->size(), 2U);
  EXPECT_EQ((*bans)[0].username, "j.smith");
  EXPECT_EQ((*bans)[0].expires, "2026-12-15 10:05:00");
  EXPECT_EQ((*bans)[0].source, "regulation");
  EXPECT_EQ((*bans)[0].reason, "Exceeded the maximum retries");
  EXPECT_EQ((*bans)[1].username, "josé");
  EXPECT_EQ((*bans)[1].expires, "never");
  EXPECT_EQ((*bans)[1].reason, "");
  // A message in place of a table means that there are no bans, which is an empty list and not an
  // error.
  auto none = parseUserBans("No results.\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(StorageCommandsTest, RevokeCountsSuccessAndSkippedAndRefusesFailure) {
  struct Case {
    std::string output;
    // Zero and none differ: zero is a valid answer in which nothing was revoked, as for a table
    // with only its header.
    std::optional<std::size_t> revoked;  // none: an error
  };
  // Only successes are counted, so one SUCCESS and one SKIPPED give 1. A single failed row turns
  // the whole answer into an error, even when another ban in it was revoked, so a partial result
  // is not reported as a success.
  const std::vector<Case> cases = {
      {"ID Username Result  Information\n"
       "3  j.smith  SUCCESS N/A\n"
       "4  j.smith  SKIPPED Ban has already been revoked\n",
       1},
      {"ID Username Result Information\n", 0},
      {"ID Username Result  Information\n"
       "3  j.smith  SUCCESS N/A\n"
       "5  j.smith  FAILURE Error: database is locked\n",
       std::nullopt},
      // no table at all: not taken for success
      {"something else entirely\n", std::nullopt},
      {"RESULT\tsomething else\n", std::nullopt},
      // the earlier form: a line per ban, nothing when there is none
      {"REVOKED\tUser ban with id '3' for 'j.smith' has been revoked\n"
       "SKIPPED\tUser ban with id '4' for 'j.smith is already revoked.\n",
       1},
      {"", 0},
      {"REVOKED\tUser ban with id '3' for 'j.smith' has been revoked\n"
       "ERROR\tUser ban with id '5' for 'j.smith' had error when being revoked: database is "
       "locked\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto revoked = parseRevokeResult(c.output);
    // The number may be read only from a successful result, so error cases check the failure
    // alone.
    if (c.revoked) {
      ASSERT_TRUE(revoked) << c.output << revoked.error().message();
      EXPECT_EQ(*revoked, *c.revoked);
    } else {
      EXPECT_FALSE(revoked) << c.output;
    }
  }
  // For a table the message is put together from the ID, Result and Information cells of the
  // failed row, so it names the ban concerned.
  auto failure = parseRevokeResult(
      "ID Username Result  Information\n5  j.smith  FAILURE Error: database is locked\n");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().message(), "ban 5: FAILURE Error: database is locked");
  // A line of the earlier form already names the ban and the user, so its text after the tab
  // becomes the message unchanged.
  auto lineFailure = parseRevokeResult(
      "ERROR\tUser ban with id '5' for 'j.smith' had error when being revoked: locked\n");
  ASSERT_FALSE(lineFailure);
  EXPECT_EQ(lineFailure.error().message(),
            "User ban with id '5' for 'j.smith' had error when being revoked: locked");
}

// The missing command must be told apart from other errors: taking a locked database for it would
// hide a real failure.
TEST(StorageCommandsTest, AnOlderAutheliaWithoutBansIsRecognised) {
  EXPECT_TRUE(saysUnknownBansCommand("Error: unknown command \"bans\" for \"authelia storage\"\n"));
  EXPECT_FALSE(saysUnknownBansCommand("Error: database is locked\n"));
}

}  // namespace
}  // namespace quorvane::authelia
