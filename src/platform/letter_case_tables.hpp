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

}  // namespace quorvane::platform::tables
