/*
 * Pins the exact text that user-file values take as YAML scalars: plain, double-quoted or a
 * literal block. The shared cases go through writeUsersFile as a display name and as a group name,
 * and through keyScalar as a username. Each case gives its form at the depth of a field value, so
 * deeper() and lineEnded() adapt it to the place under test. The remaining tests call the scalar
 * functions directly for bytes that are not UTF-8, boolean-like words and very long texts.
 */
#include "authelia/yaml_scalar.hpp"

#include <gtest/gtest.h>

#include "authelia/users_file.hpp"
#include "scalar_cases.hpp"
#include "users_support.hpp"

namespace quorvane::authelia {
namespace {

using testing::makeUser;
using testing::scalarCases;

// The written form moved to another depth: a literal block's non-empty lines
// gain `extra` spaces.
std::string deeper(const std::string& written, int extra) {
  // Plain and quoted forms sit on one line, so another depth does not change them.
  if (written.empty() || written.front() != '|') return written;
  std::string out;
  std::size_t start = 0;
  bool header = true;
  // Relies on a block that ends in a newline: each round moves start just past one, until it
  // reaches the size.
  while (start < written.size()) {
    const std::size_t end = written.find('\n', start);
    const std::string line = written.substr(start, end - start);
    // The header stays beside its key or dash, and empty lines get no trailing spaces.
    if (!header && !line.empty()) out.append(static_cast<std::size_t>(extra), ' ');
    out += line + "\n";
    header = false;
    start = end + 1;
  }
  return out;
}

std::string lineEnded(const std::string& written) {
  return !written.empty() && written.back() == '\n' ? written : written + "\n";
}

TEST(ScalarForms, FieldValuesAreWrittenInTheirForm) {
  for (const auto& c : scalarCases()) {
    const std::string file = writeUsersFile({makeUser("u", c.text, "p", "e")});
    EXPECT_EQ(file, "users:\n    u:\n        displayname: " + lineEnded(c.written) +
                        "        password: p\n        email: e\n        groups: []\n")
        << "text: " << ::testing::PrintToString(c.text);
  }
}

TEST(ScalarForms, GroupNamesAreWrittenInTheirFormOneStepDeeper) {
  for (const auto& c : scalarCases()) {
    // The second group shows that the list goes on correctly after the scalar. A list dash sits
    // four columns deeper than a field name, hence the 4 below.
    const std::string file = writeUsersFile({makeUser("u", "", "", "", {c.text, "dev"})});
    EXPECT_EQ(file,
              "users:\n    u:\n        displayname: \"\"\n        password: \"\"\n"
              "        email: \"\"\n        groups:\n            - " +
                  lineEnded(deeper(c.written, 4)) + "            - dev\n")
        << "text: " << ::testing::PrintToString(c.text);
  }
}

TEST(ScalarForms, UsernamesNeverBecomeLiteralBlocks) {
  for (const auto& c : scalarCases()) {
    const bool multiLine = c.text.find('\n') != std::string::npos;
    // A line break rules out the block form in a key, so such a text is expected in double quotes;
    // the others look the same as key and as value.
    const std::string key = multiLine ? doubleQuoted(c.text) : c.written;
    EXPECT_EQ(keyScalar(c.text), key) << "text: " << ::testing::PrintToString(c.text);
    EXPECT_NE(chooseScalarForm(c.text, ScalarPlace::kKey), ScalarForm::kLiteral);
  }
  EXPECT_EQ(keyScalar("a\nb"), "\"a\\nb\"");
  EXPECT_EQ(keyScalar("\n"), "\"\\n\"");
}

TEST(ScalarForms, BytesThatAreNoUtf8AreEscapedInDoubleQuotes) {
  // Split in two because a hex escape takes every hex digit that follows, and b is one.
  EXPECT_EQ(keyScalar("a\xFF"
                      "b"),
            "\"a\\xFFb\"");
  EXPECT_EQ(keyScalar("\xC3"), "\"\\xC3\"");                             // cut short
  EXPECT_EQ(keyScalar("\xC0\xAF"), "\"\\xC0\\xAF\"");                    // overlong
  EXPECT_EQ(keyScalar("\xED\xA0\x80"), "\"\\xED\\xA0\\x80\"");           // a surrogate
  EXPECT_EQ(keyScalar("\xF4\x90\x80\x80"), "\"\\xF4\\x90\\x80\\x80\"");  // above U+10FFFF
  std::string file;
  // The line break alone would allow a literal block, but the bad byte needs an escape, which YAML
  // has only in double quotes.
  appendValueScalar(file, "a\n\xFF", 12);
  EXPECT_EQ(file, "\"a\\n\\xFF\"\n");
}

TEST(ScalarForms, ResolvedWordsCoverEveryCaseVariantOfTheBooleans) {
  for (const char* word :
       {"true", "True", "TRUE", "false", "False", "FALSE", "y",  "Y",  "yes", "Yes", "YES",
        "n",    "N",    "no",   "No",    "NO",    "on",    "On", "ON", "off", "Off", "OFF"}) {
    EXPECT_TRUE(resolvesToNonText(word)) << word;
  }
  // Mixed case and words without YAML's leading dot are plain text.
  for (const char* word : {"tRue", "yES", "oN", "nO", "truth", "nan", "inf", "Infinity", ".in"}) {
    EXPECT_FALSE(resolvesToNonText(word)) << word;
  }
}

TEST(ScalarForms, LongTextsStayOnOneLine) {
  const std::string longText(100000, 'x');
  EXPECT_EQ(keyScalar(longText), longText);
  // Still a number at this length, so it needs quotes to be read back as text.
  const std::string longNumber(100000, '7');
  EXPECT_EQ(keyScalar(longNumber), "\"" + longNumber + "\"");
}

}  // namespace
}  // namespace quorvane::authelia
