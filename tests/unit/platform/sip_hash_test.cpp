/*
 * Checks SipHash-2-4 against known vectors, then that a text fed in pieces hashes like the whole,
 * and that sipHash13 changes with the key, the length and each byte. The messages come from
 * counting.
 */
#include "platform/sip_hash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::platform {
namespace {

// The key 00 01 .. 0f and the messages 00 01 .. (length - 1) of the
// reference implementation's test vectors.
constexpr SipKey kVectorKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// The byte at position i has the value i, so counting(3) is 00 01 02.
std::string counting(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(i));
  return text;
}

TEST(SipHash, ReferenceVectors) {
  EXPECT_EQ(sipHash24(kVectorKey, counting(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sipHash24(kVectorKey, counting(1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(sipHash24(kVectorKey, counting(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, PiecesOfAnySizeGiveTheWholeTextsHash) {
  const std::string text = counting(100);
  // Steps of 1, 3 and 13 make pieces that do not line up with the hash's eight-byte words. None
  // but 1 divides 100, so the last piece is shorter, cut by substr.
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13}}) {
    SipHasher24 pieces(kVectorKey);
    for (std::size_t at = 0; at < text.size(); at += step) pieces.add(text.substr(at, step));
    EXPECT_EQ(pieces.finish(), sipHash24(kVectorKey, text)) << "pieces of " << step;
  }
  SipHasher24 split(kVectorKey);
  split.add(counting(7));
  // The eighth byte comes alone and completes the word that seven bytes had begun.
  split.add(counting(8).substr(7));
  EXPECT_EQ(split.finish(), 0x93f5f5799a932462ULL);  // the vector for 8 bytes
}

TEST(SipHash, DependsOnKeyAndEveryByte) {
  const SipKey other{kVectorKey[0], kVectorKey[1] ^ 1};
  const std::string text = counting(40);
  EXPECT_NE(sipHash13(kVectorKey, text), sipHash13(other, text));
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string changed = text;
    changed[at] ^= 0x20;
    EXPECT_NE(sipHash13(kVectorKey, changed), sipHash13(kVectorKey, text)) << at;
  }
  // Trailing zero bytes count: the length is part of the hash.
  EXPECT_NE(sipHash13(kVectorKey, std::string("a")), sipHash13(kVectorKey, std::string("a\0", 2)));
  EXPECT_NE(randomSipKey(), randomSipKey());
}

}  // namespace
}  // namespace quorvane::platform
