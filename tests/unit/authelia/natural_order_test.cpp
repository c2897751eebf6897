/*
 * Checks the natural ordering of texts and the Unicode letter and digit lookups. A hand-written
 * table fixes the expected order of chosen pairs and feeds two tests, one for both directions of
 * each pair and one for a text against itself. Short texts generated from small alphabets then
 * test the order exhaustively, once as a total order and once by comparing the ASCII comparison
 * with the one on code points. Random names, some of them invalid UTF-8, check that sorting leaves
 * no neighbours in the wrong order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "authelia/natural_order.hpp"
#include "authelia/unicode_classes.hpp"
#include "authelia/users_file.hpp"
#include "platform/utf8.hpp"

namespace quorvane::authelia {
namespace {

// A pair in which first has to sort before second; why only appears in the message of a failed
// check.
struct OrderCase {
  std::string first;
  std::string second;
  const char* why;
};

// Each pair in the order naturalLess must put it.
const std::vector<OrderCase>& orderCases() {
  // Built once and returned by reference, so the tests can loop over the same table without
  // copying it.
  static const std::vector<OrderCase> cases = {
      {"user2", "user10", "numbers compare by value"},
      {"Bob", "alice", "capital letters before small ones"},
      {"a-b", "ab", "punctuation before a letter at the start of a difference"},
      {"ab", "abc", "a text before its continuations"},
      {"", "a", "the empty text first"},
      {"a", "b", "letters by code point"},
      {"Z", "a", "letters by code point"},
      {"a1b", "a1.", "right after a digit a letter goes first"},
      {"a1b", "a12", "right after a digit a letter goes before a digit"},
      {"a.", "ab", "elsewhere punctuation goes first"},
      {"a5", "ab", "elsewhere a digit goes before a letter"},
      {"x9", "x10", "numbers compare by value"},
      {"x09", "x10", "leading zeros do not count"},
      {"x1", "x01", "equal numbers: the shorter run first"},
      {"v1.1", "v1.01", "equal numbers after a full stop: the shorter run first"},
      {"x1", "x\xD9\xA1", "equal numbers and runs: the smaller code point first"},
      {"a12", "a1001", "after a non-zero digit a zero continues the number"},
      {"a11", "a101", "numbers continued from a non-zero digit: 11 before 101"},
      {"a0001", "a02", "after zeros only, leading zeros do not count: 1 before 2"},
      {"a1.", "a10", "after a non-zero digit nothing reads as 1, before 10"},
      {"a.", "a0", "an empty run is 0; the equal run lengths decide"},
      {"a 1", "a.1", "neither letters nor digits: by code point"},
      {"9", "10", "numbers at the start"},
      {"99999999999999999999", "100000000000000000000", "long numbers compare by value"},
      {"x18446744073709551616", "x18446744073709551617", "beyond 64 bits"},
      {"É", "é", "non-ASCII letters by code point"},
      {"z", "é", "ASCII letters before later letters"},
      {"a-", "aé", "punctuation before a non-ASCII letter"},
      {"x\xD9\xA2", "x\xD9\xA1\xD9\xA0", "Arabic-Indic digits read as numbers: 2 before 10"},
      {"x2", "x\xD9\xA3", "digits of different scripts compare by value: 2 before 3"},
      {"x1a", "x\xD9\xA1", "equal values and runs: the smaller code point first"},
      {"1", "a", "a digit before a letter at the start"},
  };
  return cases;
}

// Both directions are needed: a comparison that always answered true would pass the first check
// and fail the second.
TEST(NaturalOrder, PairsComeInTheirOrder) {
  for (const auto& c : orderCases()) {
    EXPECT_TRUE(naturalLess(c.first, c.second)) << c.first << " < " << c.second << ": " << c.why;
    EXPECT_FALSE(naturalLess(c.second, c.first)) << c.second << " !< " << c.first << ": " << c.why;
  }
}

// std::stable_sort requires a strict order, in which no element is less than itself; an answer of
// true here would make the sorts below undefined.
TEST(NaturalOrder, NoTextComesBeforeItself) {
  for (const auto& c : orderCases()) {
    EXPECT_FALSE(naturalLess(c.first, c.first)) << c.first;
  }
}

TEST(NaturalOrder, SortsAListAsPeopleExpect) {
  std::vector<std::string> names = {"user10", "alice", "user2", "Bob",  "user1", "admin",
                                    "user02", "Zed",   "bob",   "user", "_svc"};
  // user2 and user02 have the same value, so the shorter digit run goes first, and user10 follows
  // both because 10 is greater than 2. _svc leads because punctuation precedes letters, and Bob
  // and Zed precede admin because capitals come first.
  std::stable_sort(names.begin(), names.end(), naturalLess);
  EXPECT_EQ(names, (std::vector<std::string>{"_svc", "Bob", "Zed", "admin", "alice", "bob", "user",
                                             "user1", "user2", "user02", "user10"}));
}

// Every text of up to three characters of the alphabet, the empty one first.
std::vector<std::string> textsUpToThree(const std::vector<std::string>& alphabet) {
  std::vector<std::string> texts = {""};
  // Each round extends only the texts added by the round before, which are those from start up to
  // end. With 8 characters the list grows from 1 to 9, then 73, then 585 texts.
  for (std::size_t start = 0, length = 1; length <= 3; ++length) {
    // Fixed before the inner loop, because the list grows while it is being read; testing against
    // the live size would never end.
    const std::size_t end = texts.size();
    for (std::size_t i = start; i < end; ++i) {
      for (const auto& character : alphabet) texts.push_back(texts[i] + character);
    }
    start = end;
  }
  return texts;
}

// Any two different texts are ordered one way, and the order is transitive,
// on every text of up to three characters over an alphabet that mixes every
// class the rule tells apart.
TEST(NaturalOrder, IsAStrictTotalOrderOnShortTexts) {
  // The last entry is the two-byte UTF-8 form of U+0660, the Arabic-Indic zero, so zeros of two
  // scripts meet in the same texts.
  const std::vector<std::string> alphabet = {"a", "B", "0", "1", "9", ".", "é", "\xD9\xA0"};
  std::vector<std::string> texts = textsUpToThree(alphabet);
  std::stable_sort(texts.begin(), texts.end(), naturalLess);
  // Comparing only neighbours would miss a cycle further apart. All 170820 pairs of the 585 sorted
  // texts are checked, so the sorted list itself proves that the order is transitive and that no
  // two different texts tie.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (std::size_t j = i + 1; j < texts.size(); ++j) {
      ASSERT_TRUE(naturalLess(texts[i], texts[j])) << texts[i] << " / " << texts[j];
      ASSERT_FALSE(naturalLess(texts[j], texts[i])) << texts[j] << " / " << texts[i];
    }
  }
}

// ASCII texts are compared as their bytes, other texts as decoded code
// points; on ASCII texts both must answer alike.
TEST(NaturalOrder, AsciiTextsCompareAsTheirCodePoints) {
  const std::vector<std::string> alphabet = {"a", "B", "0", "1", "9", ".", "_", "~"};
  const std::vector<std::string> texts = textsUpToThree(alphabet);
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      // 585 texts against themselves give 342225 pairs; ASSERT stops at the first disagreement
      // instead of printing a line for each.
      ASSERT_EQ(naturalLessAscii(a, b),
                naturalLessCodePoints(platform::codePoints(a), platform::codePoints(b)))
          << a << " / " << b;
    }
  }
}

TEST(NaturalOrder, SortingRandomHostileNamesIsConsistent) {
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a", "Z", "0",        "00",   "1",  "9", "-",
                                           " ", "é", "\xD9\xA1", "\xFF", "日", "_"};
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    // Made of 0 to 5 pieces, so empty names and duplicates do occur among the 3000.
    std::string name;
    for (int n = static_cast<int>(random() % 6); n > 0; --n)
      name += pieces[random() % pieces.size()];
    names.push_back(name);
  }
  std::stable_sort(names.begin(), names.end(), naturalLess);
  for (std::size_t i = 1; i < names.size(); ++i) {
    // Only the reverse order is ruled out, because equal neighbours are legitimate here and
    // neither of them is less than the other.
    ASSERT_FALSE(naturalLess(names[i], names[i - 1])) << names[i - 1] << " / " << names[i];
  }
}

TEST(UnicodeClasses, LettersAndDecimalDigits) {
  EXPECT_TRUE(isUnicodeLetter(U'a'));
  EXPECT_TRUE(isUnicodeLetter(U'Z'));
  EXPECT_TRUE(isUnicodeLetter(U'é'));
  EXPECT_TRUE(isUnicodeLetter(U'Ж'));
  EXPECT_TRUE(isUnicodeLetter(U'日'));
  EXPECT_TRUE(isUnicodeLetter(0x1D400));  // mathematical bold capital A
  EXPECT_FALSE(isUnicodeLetter(U'1'));
  EXPECT_FALSE(isUnicodeLetter(U'_'));
  EXPECT_FALSE(isUnicodeLetter(U'\u00D7'));  // multiplication sign
  EXPECT_FALSE(isUnicodeLetter(0x1F600));    // an emoji
  // One past U+10FFFF, the last code point: a value out of range has to be answered with false.
  EXPECT_FALSE(isUnicodeLetter(0x110000));
  EXPECT_EQ(unicodeDigitValue(U'0'), 0);
  EXPECT_EQ(unicodeDigitValue(U'7'), 7);
  EXPECT_EQ(unicodeDigitValue(0x0663), 3);   // Arabic-Indic three
  EXPECT_EQ(unicodeDigitValue(0x096B), 5);   // Devanagari five
  EXPECT_EQ(unicodeDigitValue(0xFF19), 9);   // fullwidth nine
  EXPECT_EQ(unicodeDigitValue(0x1D7D8), 0);  // mathematical double-struck zero
  // Nine places after the zero at U+1D7D8, so the two checks cover both ends of one run of ten
  // digits.
  EXPECT_EQ(unicodeDigitValue(0x1D7E1), 9);
  EXPECT_EQ(unicodeDigitValue(0x00B2), -1);  // superscript two is no decimal digit
  EXPECT_EQ(unicodeDigitValue(0x2164), -1);  // Roman numeral five
  EXPECT_EQ(unicodeDigitValue(U'a'), -1);
}

}  // namespace
}  // namespace quorvane::authelia
