/*
 * Reads, checks, writes and cuts UTF-8 held in plain byte strings. The scanning functions share
 * one loop: decodeUtf8 at a position, then advance by the length it reports, which is at least 1
 * even for a bad byte, so the loop ends on any input. Cutting does not decode; it only looks at
 * bytes near the limit. No state is kept between calls.
 */
#include "platform/utf8.hpp"

namespace quorvane::platform {
namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length 1 makes a scan resume at the very next byte: 0xFF reads as 0x1100FF and nothing after it
// is swallowed.
Utf8Char invalidByte(unsigned char byte) { return {kInvalidByteBase + byte, 1, false}; }

}  // namespace

// pos must be below text.size(): the lead byte is read before any length check.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    // A continuation byte without a lead, or a byte from 0xF8 up.
    return invalidByte(lead);
  }
  if (text.size() - pos < length) return invalidByte(lead);
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!isContinuation(byte)) return invalidByte(lead);
    // Each continuation byte adds six bits: E2 80 A6 goes 0x2, 0x80, 0x2026.
    cp = (cp << 6) | (byte & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, below 0x80, so C0 is reported as
  // invalid.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalidByte(lead);
  return {cp, length, true};
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

std::u32string codePoints(std::string_view text) {
  std::u32string out;
  // Bytes are an upper bound for characters, so the loop never reallocates.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    out.push_back(c.codePoint);
    pos += c.length;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool hasControlCharacter(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decodeUtf8(text, pos);
    // A stray byte 0x85 does not count as a C1 control; U+0085 encoded as C2 85 does.
    if (c.valid && isControlCharacter(c.codePoint)) return true;
    pos += c.length;
  }
  return false;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Back to the start of the sequence the cut would split: at most three
  // continuation bytes follow a lead byte.
  const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  // text[end] is the first byte left out; the early return above keeps that index in range.
  for (int step = 0; step < 3 && end > 0 && continues(text[end]); ++step) --end;
  return text.substr(0, end);
}

std::string shortened(std::string_view text, std::size_t maxBytes) {
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
  if (text.size() <= maxBytes) return std::string(text);
  if (maxBytes < kEllipsis.size()) return std::string(utf8Prefix(text, maxBytes));
  // With maxBytes 8, ten ASCII letters become five letters plus the three-byte ellipsis.
  std::string cut(utf8Prefix(text, maxBytes - kEllipsis.size()));
  cut.append(kEllipsis);
  return cut;
}

}  // namespace quorvane::platform
