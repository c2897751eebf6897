#pragma once

#include <cstddef>
#include <string>

namespace quorvane::platform {

// Fills the buffer from the kernel's cryptographically secure random source
// (getrandom), retrying through interruptions; if the source keeps failing the
// process ends: there is no weaker fallback.
void fillRandom(unsigned char* buffer, std::size_t size);

// That many random bytes as lower-case hexadecimal digits (twice as many).
std::string randomHex(std::size_t bytes);

}  // namespace quorvane::platform
