/*
 * Checks how passwords are generated and how a digest is obtained from the authelia program. The
 * generator is tested for its alphabet, its lengths and an even spread of characters. The digest
 * parser is tested on plain strings, and the hash command on small shell scripts written to a
 * temporary directory, which record their arguments or fail on purpose.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "authelia/passwords.hpp"
#include "test_support.hpp"

namespace quorvane::authelia {
namespace {

// 2000 passwords of 16 characters give 32000 draws, about 381 for each of the 84 characters, so
// one that is missing from seen is practically never bad luck.
TEST(GeneratePassword, UsesOnlyTheAlphabetAndEveryCharacterOfIt) {
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string password = generatePassword(16);
    ASSERT_EQ(password.size(), 16u);
    for (const char c : password) {
      ASSERT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 84u);
  EXPECT_EQ(kPasswordAlphabet.size(), 84u);
  // a spreadsheet would read a cell beginning with one of these as a formula
  EXPECT_EQ(kPasswordAlphabet.find_first_of("=+-@"), std::string_view::npos);
  EXPECT_EQ(generatePassword(0), "");
  EXPECT_EQ(generatePassword(200).size(), 200u);
}

TEST(GeneratePassword, IsUniformEnoughToShowNoModuloBias) {
  // 84 does not divide 256: a plain byte % 84 would make the first 4
  // characters about 1.3 times as likely as the others.
  std::vector<int> counts(84, 0);
  constexpr int kDraws = 200000;
  const std::string text = generatePassword(kDraws);
  for (const char c : text) ++counts[kPasswordAlphabet.find(c)];
  // Sums the squared distance from the expected count of about 2381 per character. The bias
  // described above would give 4 characters about 3125 draws and the other 80 about 2344, which
  // adds up to roughly 976, far over the limit.
  double chiSquare = 0;
  const double expected = kDraws / 84.0;
  for (const int count : counts) chiSquare += (count - expected) * (count - expected) / expected;
  EXPECT_LT(chiSquare, 155.0);  // 83 degrees of freedom; p < 1e-5 beyond this
}

struct DigestCase {
  std::string output;
  std::string digest;  // empty: an error is expected
};

// The marker counts only at the start of a line and includes its blank; what follows is kept
// untouched, even a carriage return or trailing blanks. An indented marker is not cut off, and a
// marker with nothing after it succeeds with an empty digest.
TEST(ParseDigest, TakesTheFirstMarkedLineAsItStands) {
  const std::vector<DigestCase> cases = {
      {"Digest: $argon2id$abc\n", "$argon2id$abc"},
      {"other text\nDigest: $argon2id$abc\nDigest: second\n", "$argon2id$abc"},
      {"  Digest: $argon2id$abc\n", "  Digest: $argon2id$abc"},
      {"Digest: $argon2id$abc\r\n", "$argon2id$abc\r"},
      {"Digest: trailing \n", "trailing "},
      {"Digest: no line end", "no line end"},
      {"Digest: ", ""},
  };
  for (const auto& c : cases) {
    auto digest = parseDigest(c.output);
    ASSERT_TRUE(digest) << c.output;
    EXPECT_EQ(*digest, c.digest) << c.output;
  }
  EXPECT_EQ(parseDigest("Digest:x\nno marker\n").error().message(),
            "could not parse hash from authelia output: Digest:x\nno marker\n");
}

// The script writes each argument followed by a bar to a file beside itself. The blank, dollar
// sign and quotes in the password arrive unchanged as one argument, which shows that no shell
// splits or expands it on the way.
TEST(GeneratePasswordHash, RunsTheProgramWithTheNineArguments) {
  testing::TempDir dir;
  const std::string program =
      dir.write("authelia", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\necho 'Digest: $x$y'\n");
  ::chmod(program.c_str(), 0755);
  auto digest = generatePasswordHash(program, "p a$s'\"");
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(*digest, "$x$y");
  EXPECT_EQ(testing::readAll(program + ".args"),
            "crypto|hash|generate|argon2|--password|p a$s'\"|--no-confirm|--config|/dev/null|");
}

// The exit status decides: a digest line on standard output does not rescue a run that ends with
// 1. The message holds standard output and standard error together, and a program that cannot be
// started gives an empty output.
TEST(GeneratePasswordHash, ReportsFailuresWithTheWholeOutput) {
  testing::TempDir dir;
  const std::string failing =
      dir.write("failing", "#!/bin/sh\necho 'Digest: $x$y'\necho oops >&2\nexit 1\n");
  ::chmod(failing.c_str(), 0755);
  EXPECT_EQ(generatePasswordHash(failing, "pw").error().message(),
            "authelia crypto failed: exit status 1, output: Digest: $x$y\noops\n");
  EXPECT_EQ(generatePasswordHash(dir / "missing", "pw").error().message(),
            "authelia crypto failed: fork/exec " + (dir / "missing") +
                ": no such file or directory, output: ");
}

}  // namespace
}  // namespace quorvane::authelia
