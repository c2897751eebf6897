#include "authelia/natural_order.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "authelia/unicode_classes.hpp"
#include "authelia/users_file.hpp"
#include "platform/utf8.hpp"

namespace quorvane::authelia {
namespace {

// The comparison runs on code points: char32_t for any text, or the bytes
// themselves when both texts are ASCII (then each byte is its code point),
// which spares decoding and copying every username of a large file.
template <typename Char>
char32_t codePointOf(Char c) {
  return static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(c));
}

template <typename Char>
using Text = std::basic_string_view<Char>;

// The end of the run of digits that starts at pos.
template <typename Char>
std::size_t digitRunEnd(Text<Char> text, std::size_t pos) {
  while (pos < text.size() && isUnicodeDigit(codePointOf(text[pos]))) ++pos;
  return pos;
}

// Whether the digits right before pos (the common part of both texts) hold
// one that is not zero. Then the numbers that follow continue that number, so
// their own leading zeros count: both are read as if a 1 stood before them.
template <typename Char>
bool nonZeroDigitBefore(Text<Char> text, std::size_t pos) {
  while (pos > 0 && isUnicodeDigit(codePointOf(text[pos - 1]))) {
    --pos;
    if (unicodeDigitValue(codePointOf(text[pos])) != 0) return true;
  }
  return false;
}

// Compares the numbers written by two digit runs, of any length: -1, 0 or 1.
// With leadingOne both numbers are read with a 1 before their digits.
template <typename Char>
int compareNumbers(Text<Char> a, Text<Char> b, bool leadingOne) {
  if (!leadingOne) {
    while (!a.empty() && unicodeDigitValue(codePointOf(a.front())) == 0) a.remove_prefix(1);
    while (!b.empty() && unicodeDigitValue(codePointOf(b.front())) == 0) b.remove_prefix(1);
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int x = unicodeDigitValue(codePointOf(a[i]));
    const int y = unicodeDigitValue(codePointOf(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

template <typename Char>
bool naturalLessIn(Text<Char> a, Text<Char> b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  // Only the first difference decides; the common part before it is skipped
  // in one go (this comparison runs some million times per users file).
  const std::size_t i = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + common, b.begin()).first - a.begin());
  if (i < common) {
    const char32_t x = codePointOf(a[i]);
    const char32_t y = codePointOf(b[i]);
    const bool afterDigit = i > 0 && isUnicodeDigit(codePointOf(a[i - 1]));
    const bool xLetter = isUnicodeLetter(x);
    const bool yLetter = isUnicodeLetter(y);
    if (xLetter && yLetter) return x < y;
    // Right after a digit a letter goes first ("a1b" before "a1."); anywhere
    // else digits and punctuation go before letters.
    if (xLetter || yLetter) return afterDigit ? xLetter : yLetter;
    const bool leadingOne =
        (unicodeDigitValue(x) == 0 || unicodeDigitValue(y) == 0) && nonZeroDigitBefore(a, i);
    const std::size_t aEnd = digitRunEnd(a, i);
    const std::size_t bEnd = digitRunEnd(b, i);
    const int order = compareNumbers(a.substr(i, aEnd - i), b.substr(i, bEnd - i), leadingOne);
    if (order != 0) return order < 0;
    if (aEnd != bEnd) return aEnd < bEnd;
    return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool naturalLessCodePoints(std::u32string_view a, std::u32string_view b) {
  return naturalLessIn(a, b);
}

bool naturalLessAscii(std::string_view a, std::string_view b) { return naturalLessIn(a, b); }

bool naturalLess(std::string_view a, std::string_view b) {
  if (isAscii(a) && isAscii(b)) return naturalLessAscii(a, b);
  return naturalLessCodePoints(platform::codePoints(a), platform::codePoints(b));
}

}  // namespace quorvane::authelia
