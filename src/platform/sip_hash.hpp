#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane::platform {

// SipHash, a keyed hash: without the key nobody can choose texts whose hashes
// collide, so a hash of a text chosen by someone else can stand for the text
// where an accidental or forged match must not happen. SipHash-1-3 (one
// round per word, three at the end) is the variant hash tables use;
// SipHash-2-4 is the original, with published test vectors.
using SipKey = std::array<std::uint64_t, 2>;

// A key from the system's secure random source.
SipKey randomSipKey();

// Takes a text in pieces of any size; finish gives what the one-call
// functions below give for the whole text.
template <int kWordRounds, int kFinalRounds>
class SipHasher {
 public:
  explicit SipHasher(const SipKey& key);
  void add(std::string_view bytes);
  std::uint64_t finish();

 private:
  void absorb(std::uint64_t word);
  void rounds(int count);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t pending_ = 0;  // the bytes of an unfinished word, little-endian
  std::size_t size_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

std::uint64_t sipHash13(const SipKey& key, std::string_view bytes);
std::uint64_t sipHash24(const SipKey& key, std::string_view bytes);

}  // namespace quorvane::platform
