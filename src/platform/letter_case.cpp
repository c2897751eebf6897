#include "platform/letter_case.hpp"

#include <algorithm>
#include <span>

#include "platform/letter_case_tables.hpp"
#include "platform/utf8.hpp"

namespace quorvane::platform {
namespace {

using tables::RunePair;

constexpr char32_t kReplacement = 0xFFFD;

std::span<const RunePair> pairs(const RunePair* first, std::size_t count) { return {first, count}; }

// The pair's second rune for a rune listed first in an ordered table; the
// rune itself when it is not listed.
char32_t lookUp(std::span<const RunePair> table, char32_t rune) {
  const auto found =
      std::lower_bound(table.begin(), table.end(), rune,
                       [](const RunePair& pair, char32_t r) { return pair.first < r; });
  // lower_bound stops at the first entry not below the rune, which may belong to a larger one,
  // hence the test for equality.
  return found != table.end() && found->first == rune ? found->second : rune;
}

// The result can be longer or shorter than text, so the reserved size is only a starting point.
// The loop needs a length of at least 1 from decodeUtf8, for invalid bytes too, or it would not
// end.
template <typename Map>
std::string mapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    pos += c.length;
    appendUtf8(out, map(c.valid ? c.codePoint : kReplacement));
  }
  return out;
}

// Finds the first range that starts after the rune; the one before it is the only candidate. With
// ranges 10-20 and 30-40, rune 25 leads back to 10-20 and fails, as 25 > 20.
bool inRanges(std::span<const RunePair> ranges, char32_t rune) {
  const auto after =
      std::upper_bound(ranges.begin(), ranges.end(), rune,
                       [](char32_t r, const RunePair& range) { return r < range.first; });
  return after != ranges.begin() && rune <= std::prev(after)->second;
}

bool isAssigned(char32_t rune) {
  return inRanges(pairs(tables::kAssigned, tables::kAssignedCount), rune);
}

// Null means that the rune has no entry and stands for itself.
const tables::SearchBase* searchBaseOf(char32_t rune) {
  const std::span<const tables::SearchBase> table(tables::kSearchBases, tables::kSearchBasesCount);
  const auto found =
      std::lower_bound(table.begin(), table.end(), rune,
                       [](const tables::SearchBase& base, char32_t r) { return base.rune < r; });
  return found != table.end() && found->rune == rune ? &*found : nullptr;
}

}  // namespace

std::string goLower(std::string_view text) {
  const auto table = pairs(tables::kLowerCase, tables::kLowerCaseCount);
  return mapRunes(text, [&](char32_t rune) -> char32_t {
    if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune;
    return lookUp(table, rune);
  });
}

// "k", "K" and the Kelvin sign (U+212A) form one orbit, and all come out as "K".
std::string foldKey(std::string_view text) {
  const auto table = pairs(tables::kFoldCanonical, tables::kFoldCanonicalCount);
  return mapRunes(text, [&](char32_t rune) { return lookUp(table, rune); });
}

std::string searchFold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendSearchFold(out, text);
  return out;
}

void appendSearchFold(std::string& out, std::string_view text) {
  const auto fold = pairs(tables::kFoldCanonical, tables::kFoldCanonicalCount);
  const auto marks = pairs(tables::kCombiningMarks, tables::kCombiningMarksCount);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // The smallest of an ASCII letter's orbit is its capital.
      out.push_back(byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - ('a' - 'A'))
                                               : static_cast<char>(byte));
      ++pos;
      continue;
    }
    const Utf8Char c = decodeUtf8(text, pos);
    pos += c.length;
    const char32_t rune = c.valid ? c.codePoint : kReplacement;
    if (inRanges(marks, rune)) continue;
    if (const auto* base = searchBaseOf(rune)) {
      for (const char32_t part : base->bases) {
        if (part != 0) appendUtf8(out, lookUp(fold, part));
      }
      continue;
    }
    appendUtf8(out, lookUp(fold, rune));
  }
}

bool isAssignedText(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    // Bad UTF-8 fails here instead of being read as U+FFFD, which is itself an assigned character.
    // An empty text passes.
    if (!c.valid || !isAssigned(c.codePoint)) return false;
    pos += c.length;
  }
  return true;
}

std::string_view letterCaseUnicodeVersion() { return tables::kUnicodeVersion; }

}  // namespace quorvane::platform
