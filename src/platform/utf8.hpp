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

}  // namespace quorvane::platform
