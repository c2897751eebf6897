#pragma once

#include <cstddef>

namespace quorvane::platform {

// Fills the buffer from the kernel's cryptographically secure random source
// (getrandom). Retried while it fails; if it keeps failing the process ends:
// there is no weaker fallback for passwords and identifiers.
void fillRandom(unsigned char* buffer, std::size_t size);

}  // namespace quorvane::platform
