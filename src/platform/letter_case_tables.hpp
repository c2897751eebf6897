#pragma once

#include <cstddef>

// The letter-case data of Go's unicode package, written at build time by
// tools/authelia-tables into the build folder (generated/letter_case_tables.cpp).
namespace quorvane::platform::tables {

struct RunePair {
  char32_t first;
  char32_t second;
};

// The Unicode version of the tables ("13.0.0" for Go 1.19).
extern const char* const kUnicodeVersion;
// Each rune unicode.ToLower changes, with its lower case; ordered by rune.
extern const RunePair kLowerCase[];
extern const std::size_t kLowerCaseCount;
// Each rune of a simple case-folding orbit but its smallest, with that
// smallest rune; ordered by rune.
extern const RunePair kFoldCanonical[];
extern const std::size_t kFoldCanonicalCount;
// The ranges of assigned code points (first, last), ordered.
extern const RunePair kAssigned[];
extern const std::size_t kAssignedCount;

// A rune whose canonical decomposition (NFD), its combining marks left out,
// is other than the rune itself: those runes (up to three, 0 after the last).
struct SearchBase {
  char32_t rune;
  char32_t bases[3];
};
// Ordered by rune.
extern const SearchBase kSearchBases[];
extern const std::size_t kSearchBasesCount;
// The ranges of the nonspacing combining marks (Mn), ordered.
extern const RunePair kCombiningMarks[];
extern const std::size_t kCombiningMarksCount;

}  // namespace quorvane::platform::tables
