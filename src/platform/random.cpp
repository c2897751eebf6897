/*
 * Draws random bytes from getrandom into a caller's buffer or a new string, and offers the latter
 * as hexadecimal text too.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::platform {

void fillRandom(unsigned char* buffer, std::size_t size) {
  constexpr int kAttempts = 100;
  std::size_t filled = 0;
  // Each pass counts as an attempt, but only a failed call checks the count. With steady errors
  // other than interruptions, 100 pauses of 10 ms give the source about a second before the
  // process ends.
  for (int attempt = 0; filled < size; ++attempt) {
    const ssize_t got = ::getrandom(buffer + filled, size - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (attempt >= kAttempts) fatal(concat("random source failed: ", errnoText(errno)));
    if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return bytes;
}

std::string randomHex(std::size_t size) { return hex(randomBytes(size)); }

}  // namespace quorvane::platform
