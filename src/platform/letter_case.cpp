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
  return found != table.end() && found->first == rune ? found->second : rune;
}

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

bool isAssigned(char32_t rune) {
  const auto ranges = pairs(tables::kAssigned, tables::kAssignedCount);
  const auto after =
      std::upper_bound(ranges.begin(), ranges.end(), rune,
                       [](char32_t r, const RunePair& range) { return r < range.first; });
  return after != ranges.begin() && rune <= std::prev(after)->second;
}

}  // namespace

std::string goLower(std::string_view text) {
  const auto table = pairs(tables::kLowerCase, tables::kLowerCaseCount);
  return mapRunes(text, [&](char32_t rune) -> char32_t {
    if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune + ('a' - 'A') : rune;
    return lookUp(table, rune);
  });
}

std::string foldKey(std::string_view text) {
  const auto table = pairs(tables::kFoldCanonical, tables::kFoldCanonicalCount);
  return mapRunes(text, [&](char32_t rune) { return lookUp(table, rune); });
}

bool isAssignedText(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    if (!c.valid || !isAssigned(c.codePoint)) return false;
    pos += c.length;
  }
  return true;
}

std::string_view letterCaseUnicodeVersion() { return tables::kUnicodeVersion; }

}  // namespace quorvane::platform
