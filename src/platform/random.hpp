#pragma once

#include <cstddef>
#include <string>

namespace quorvane::platform {

// Fills the buffer from the system's secure random source (getrandom),
// retrying short reads and interruptions; ends the process when the source
// keeps failing, because there is no weaker source to fall back on.
void fillRandom(unsigned char* buffer, std::size_t size);

// size random bytes from the same source.
std::string randomBytes(std::size_t size);

}  // namespace quorvane::platform
