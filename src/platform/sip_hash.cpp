/*
 * Computes SipHash over a text given in one or more pieces. The constructor mixes the key into
 * four state words, add feeds the text in 8-byte words and keeps the remainder pending, and finish
 * mixes in that remainder and the length. Finishing changes the state, so a hasher serves for one
 * text.
 */
#include "platform/sip_hash.hpp"

#include <algorithm>
#include <bit>

#include "platform/little_endian.hpp"
#include "platform/random.hpp"

namespace quorvane::platform {

template <int kWordRounds, int kFinalRounds>
SipHasher<kWordRounds, kFinalRounds>::SipHasher(const SipKey& key)
    : v0_(key[0] ^ 0x736f6d6570736575ULL),
      v1_(key[1] ^ 0x646f72616e646f6dULL),
      v2_(key[0] ^ 0x6c7967656e657261ULL),
      v3_(key[1] ^ 0x7465646279746573ULL) {}

template <int kWordRounds, int kFinalRounds>
void SipHasher<kWordRounds, kFinalRounds>::rounds(int count) {
  for (int i = 0; i < count; ++i) {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
}

template <int kWordRounds, int kFinalRounds>
void SipHasher<kWordRounds, kFinalRounds>::absorb(std::uint64_t word) {
  // The word goes into v3 before the rounds and into v0 after them; the hash depends on this
  // order.
  v3_ ^= word;
  rounds(kWordRounds);
  v0_ ^= word;
}

template <int kWordRounds, int kFinalRounds>
void SipHasher<kWordRounds, kFinalRounds>::add(std::string_view bytes) {
  // The total length so far also tells how many bytes are pending, so no separate count is kept.
  std::size_t filled = size_ % 8;
  size_ += bytes.size();
  if (filled > 0) {
    // Complete the word the previous piece began.
    const std::size_t taken = std::min(8 - filled, bytes.size());
    // For "abc" followed by "defgh", filled is 3 and taken is 5, so the new bytes move up by 24
    // bits, above the three already there.
    pending_ |= loadLittleEndian(bytes.data(), taken) << (8 * filled);
    bytes.remove_prefix(taken);
    // The piece was too short to fill the word; its bytes stay pending for the next call.
    if (filled + taken < 8) return;
    absorb(pending_);
    pending_ = 0;
  }
  while (bytes.size() >= 8) {
    absorb(loadLittleEndian(bytes.data(), 8));
    bytes.remove_prefix(8);
  }
  pending_ = loadLittleEndian(bytes.data(), bytes.size());
}

template <int kWordRounds, int kFinalRounds>
std::uint64_t SipHasher<kWordRounds, kFinalRounds>::finish() {
  // At most seven bytes are pending, so the top byte is free for the length modulo 256. A 10-byte
  // text leaves two pending bytes and puts 0x0A on top.
  absorb(pending_ | (static_cast<std::uint64_t>(size_ & 0xFF) << 56));
  v2_ ^= 0xFF;
  rounds(kFinalRounds);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

// The member templates are defined in this source file, so the variants used elsewhere must be
// instantiated here.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

SipKey randomSipKey() {
  SipKey key{};
  fillRandom(reinterpret_cast<unsigned char*>(key.data()), sizeof key);
  return key;
}

std::uint64_t sipHash13(const SipKey& key, std::string_view bytes) {
  SipHasher13 hasher(key);
  hasher.add(bytes);
  return hasher.finish();
}

std::uint64_t sipHash24(const SipKey& key, std::string_view bytes) {
  SipHasher24 hasher(key);
  hasher.add(bytes);
  return hasher.finish();
}

}  // namespace quorvane::platform
