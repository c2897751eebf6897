#pragma once

namespace quorvane::authelia {

// True for a Unicode letter (general category L*).
bool isUnicodeLetter(char32_t cp);

// The value 0..9 of a Unicode decimal digit (general category Nd), or -1 for
// anything else.
int unicodeDigitValue(char32_t cp);

inline bool isUnicodeDigit(char32_t cp) { return unicodeDigitValue(cp) >= 0; }

}  // namespace quorvane::authelia
