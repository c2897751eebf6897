#pragma once

namespace quorvane::authelia {

// The tables' lookups; the inline functions below answer ASCII themselves,
// since nearly every character they are asked about is ASCII.
bool isNonAsciiLetter(char32_t cp);
int nonAsciiDigitValue(char32_t cp);

// True for a Unicode letter (general category L*).
inline bool isUnicodeLetter(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= U'a' && (cp | 0x20) <= U'z';
  return isNonAsciiLetter(cp);
}

// The value 0..9 of a Unicode decimal digit (general category Nd), or -1 for
// anything else.
inline int unicodeDigitValue(char32_t cp) {
  if (cp < 0x80) return cp >= U'0' && cp <= U'9' ? static_cast<int>(cp - U'0') : -1;
  return nonAsciiDigitValue(cp);
}

inline bool isUnicodeDigit(char32_t cp) { return unicodeDigitValue(cp) >= 0; }

}  // namespace quorvane::authelia
