#include "platform/letter_case.hpp"

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

// Go's strings.ToLower: simple mappings, one character for one.
TEST(LetterCase, LowersAsGoDoes) {
  const struct {
    const char* text;
    const char* lowered;
  } cases[] = {
      {"JMuller", "jmuller"},
      {"ÉLODIE", "élodie"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},    // no final sigma: Go maps each letter alone
      {"İstanbul", "istanbul"},  // U+0130's simple lower case is "i"
      {"ǅ", "ǆ"},
      {"ß", "ß"},
      {"already lower", "already lower"},
      {"\xff", "\xef\xbf\xbd"},  // a byte that is no UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(goLower(c.text), c.lowered) << c.text;
}

// strings.EqualFold holds exactly when the keys are equal.
TEST(LetterCase, FoldKeysAreEqualFold) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Alice@Example.org", "alice@example.ORG", true},
      {"\u212Aelvin", "kelvin", true},  // KELVIN SIGN folds with k
      {"ſ", "S", true},                 // LONG S folds with s
      {"ß", "ss", false},               // no full folding
      {"İ", "i", false},                // U+0130 has no simple folding
      {"σ", "ς", true},
      {"a", "b", false},
      {"ab", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foldKey(c.a) == foldKey(c.b), c.equal) << c.a << " " << c.b;
  }
}

TEST(LetterCase, AssignedCharactersOfTheTablesVersion) {
  EXPECT_EQ(letterCaseUnicodeVersion(), "13.0.0");
  EXPECT_TRUE(isAssignedText("plain ascii ÄÖÜ 漢字 🙂"));
  EXPECT_FALSE(isAssignedText("\u0378"));            // never assigned
  EXPECT_FALSE(isAssignedText("\u2C2F"));            // assigned by Unicode 14, with a lower case
  EXPECT_FALSE(isAssignedText("\xf0\x90\x95\xb0"));  // U+10570, Unicode 14
  EXPECT_FALSE(isAssignedText("\xff"));
}

// A search compares texts as searchFold writes them: equal folds for the
// texts a person would call the same name, whatever the case and accents.
TEST(SearchFold, AccentsAndLetterCaseAside) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Thérèse", "therese", true},
      {"MÜLLER", "muller", true},
      {"Rene\u0301e", "RENÉE", true},  // a decomposed accent goes as a precomposed one does
      {"Å", "\u212B", true},           // ANGSTROM SIGN decomposes to Å
      {"\u212Aelvin", "KELVIN", true},
      {"ẞ", "ß", true},              // simple folding: the capital sharp s is ß
      {"Straße", "STRASSE", false},  // and never ss
      {"Łódź", "lodz", false},       // Ł has no decomposition
      {"Łódź", "łodz", true},
      {"Ωμέγα", "ΩΜΕΓΑ", true},
      {"ﬁ", "fi", false},                      // a compatibility ligature is no canonical one
      {"\uD55C", "\u1112\u1161\u11AB", true},  // a Hangul syllable and its jamo
      {"a", "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searchFold(c.a) == searchFold(c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(SearchFold, AsciiFoldsToCapitalsAndBrokenBytesToTheReplacement) {
  EXPECT_EQ(searchFold("Alice@Example.org 42"), "ALICE@EXAMPLE.ORG 42");
  EXPECT_EQ(searchFold("e\xff"), "E\xef\xbf\xbd");
  EXPECT_EQ(searchFold("\u0301"), "");  // a mark alone folds to nothing
  EXPECT_EQ(searchFold(""), "");
}

}  // namespace
}  // namespace quorvane::platform
