#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::platform {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRestByteByByte) {
  // A refused sequence costs one byte, whatever length its first byte promised: e2 82 gives
  // kInvalidByteBase + 0xE2 and length 1, which leaves 82 to be decoded by itself.
  const struct {
    std::string text;
    char32_t codePoint;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", kInvalidByteBase + 0x80, 1, false},              // a lone continuation byte
      {"\xC0\xAF", kInvalidByteBase + 0xC0, 1, false},          // overlong
      {"\xC1\xBF", kInvalidByteBase + 0xC1, 1, false},          // overlong
      {"\xE0\x80\xAF", kInvalidByteBase + 0xE0, 1, false},      // overlong
      {"\xED\xA0\x80", kInvalidByteBase + 0xED, 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", kInvalidByteBase + 0xF4, 1, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kInvalidByteBase + 0xF5, 1, false},
      {"\xFF", kInvalidByteBase + 0xFF, 1, false},
      {"\xE2\x82", kInvalidByteBase + 0xE2, 1, false},  // cut short
      {"\xC3\x41", kInvalidByteBase + 0xC3, 1, false},  // no continuation
  };
  for (const auto& c : cases) {
    const Utf8Char decoded = decodeUtf8(c.text, 0);
    EXPECT_EQ(decoded.codePoint, c.codePoint) << c.text;
    EXPECT_EQ(decoded.length, c.length) << c.text;
    EXPECT_EQ(decoded.valid, c.valid) << c.text;
    // Each text is either one whole character or starts with a refused byte, so the first
    // character decides for the entire text.
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
  }
}

TEST(Utf8, CodePointsAndAppendRoundTrip) {
  // One character of each length from one to four bytes, ten bytes in all.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::u32string points = codePoints(text);
  EXPECT_EQ(points, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  std::string back;
  for (char32_t point : points) appendUtf8(back, point);
  EXPECT_EQ(back, text);
  // distinct invalid bytes stay distinct code points
  EXPECT_NE(codePoints("\xFE"), codePoints("\xFF"));
}

TEST(Utf8, PrefixesNeverEndInsideACharacter) {
  // The characters end at bytes 1, 2, 4, 7 and 11. A limit between two of these falls back to the
  // lower one, so 6 gives four bytes and 10 gives seven; a limit past the end gives the whole
  // text.
  const std::string text = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a b é € 😀
  const std::vector<std::pair<std::size_t, std::string>> cases = {{0, ""},
                                                                  {1, "a"},
                                                                  {2, "ab"},
                                                                  {3, "ab"},
                                                                  {4, "ab\xc3\xa9"},
                                                                  {5, "ab\xc3\xa9"},
                                                                  {6, "ab\xc3\xa9"},
                                                                  {7, "ab\xc3\xa9\xe2\x82\xac"},
                                                                  {10, "ab\xc3\xa9\xe2\x82\xac"},
                                                                  {11, text},
                                                                  {100, text}};
  for (const auto& [maxBytes, prefix] : cases) {
    EXPECT_EQ(utf8Prefix(text, maxBytes), prefix) << maxBytes;
  }
  // invalid text: never more than three bytes given up
  EXPECT_EQ(utf8Prefix(std::string(10, '\x80'), 6).size(), 3U);
}

TEST(Utf8, ShortenedTextsEndInAnEllipsisAndFit) {
  // The ellipsis takes three bytes and counts towards the limit, so a limit of 5 leaves two bytes
  // of "longer". A limit of 2 has no room for it, and the text is cut without a mark.
  const std::string ellipsis = "\xe2\x80\xa6";
  EXPECT_EQ(shortened("short", 5), "short");
  EXPECT_EQ(shortened("longer", 5), "lo" + ellipsis);
  // Three bytes are left for text, but the é fills the third and fourth, so the cut moves back to
  // "ab" and the result has five bytes, one under the limit.
  EXPECT_EQ(shortened("ab\xc3\xa9zzz", 6), "ab" + ellipsis);  // not half of the é
  EXPECT_EQ(shortened("abcdef", 2), "ab");
  EXPECT_EQ(shortened(std::string(5000, 'x'), 1024).size(), 1024U);
}

TEST(Utf8, ControlCharactersAreC0DelAndC1) {
  const std::vector<std::pair<std::string, bool>> cases = {{"plain", false},
                                                           {"tab\there", true},
                                                           {"line\nbreak", true},
                                                           {std::string(1, '\0'), true},
                                                           {"del\x7f", true},
                                                           {"nel\xc2\x85", true},
                                                           {"csi\xc2\x9b", true},
                                                           {"nbsp\xc2\xa0", false},
                                                           {"\xc3\xa9t\xc3\xa9", false},
                                                           {"bad\x85"
                                                            "byte",
                                                            false},
                                                           {"ls\xe2\x80\xa8", false}};
  for (const auto& [text, control] : cases) {
    EXPECT_EQ(hasControlCharacter(text), control) << text;
  }
}

}  // namespace
}  // namespace quorvane::platform
