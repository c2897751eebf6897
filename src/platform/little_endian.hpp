#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Numbers as little-endian bytes on every machine, for hashes whose values
// must not depend on the machine (saved states) and for framing texts by
// their lengths.
namespace quorvane::platform {

// The first size (at most 8) bytes as a little-endian number; one load where
// that is the machine's order.
inline std::uint64_t loadLittleEndian(const char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    if (size > 0) std::memcpy(&value, bytes, size);
  } else {
    for (std::size_t i = size; i-- > 0;)
      value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// The number as 8 little-endian bytes.
inline std::array<char, 8> littleEndianBytes(std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (char& byte : bytes) {
    byte = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  return bytes;
}

}  // namespace quorvane::platform
