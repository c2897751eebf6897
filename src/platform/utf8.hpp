#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::platform {

// One character read from UTF-8 text. A byte that does not start a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included) is
// read on its own with valid false; its code point is then kInvalidByteBase
// plus the byte, a value above every Unicode code point, so distinct texts
// never read as the same characters.
struct Utf8Char {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool valid = true;
};

inline constexpr char32_t kInvalidByteBase = 0x110000;

Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

bool isValidUtf8(std::string_view text);

// The code points of text, invalid bytes mapped as decodeUtf8 does.
std::u32string codePoints(std::string_view text);

void appendUtf8(std::string& out, char32_t cp);

// A control character: C0 (tab and line feed included), DEL or C1.
constexpr bool isControlCharacter(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
}

// Whether any character of the text is one (read as decodeUtf8 reads it).
bool hasControlCharacter(std::string_view text);

// The longest start of text of at most maxBytes that does not end inside a
// UTF-8 sequence (text itself when it fits).
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// Text of at most maxBytes for a place that must stay small: the text itself
// when it fits, otherwise its utf8Prefix of maxBytes - 3 followed by "…".
std::string shortened(std::string_view text, std::size_t maxBytes);

}  // namespace quorvane::platform
