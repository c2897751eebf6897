/*
 * Makes placeholder passwords and their digests: random characters are drawn, Authelia's program
 * hashes them, and the digest is picked out of what it prints. makePlaceholder chains these steps,
 * and an error while hashing or parsing is returned in place of the pair.
 */
#include "api/passwords.hpp"

#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace quorvane::api {
std::string generatePassword(std::size_t length) {
  // A byte below 176 (twice the alphabet) maps onto it without bias; higher
  // bytes are drawn again.
  constexpr unsigned kLimit = 2 * kPasswordAlphabet.size();
  std::string password;
  password.reserve(length);
  // On average 44 of 64 bytes pass the limit (64 * 176 / 256), so one fill is usually enough for a
  // 16-character password.
  unsigned char bytes[64];
  while (password.size() < length) {
    platform::fillRandom(bytes, sizeof bytes);
    for (const unsigned char byte : bytes) {
      // Byte 175 gives index 87, the last character. Taking 176 to 255 as well would make the
      // first 80 characters more likely than the other eight. The second test skips the rest of
      // the block once the password is full.
      if (byte >= kLimit || password.size() == length) continue;
      password.push_back(kPasswordAlphabet[byte % kPasswordAlphabet.size()]);
    }
  }
  return password;
}

// Goes line by line. A line that starts with the marker yields the text after it; a line with the
// marker further in is returned whole. A last line without a newline is still examined, because
// substr with npos takes all that is left.
platform::Result<std::string> parseDigest(std::string_view output) {
  constexpr std::string_view kMarker = "Digest: ";
  std::string_view rest = output;
  while (true) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    if (line.find(kMarker) != std::string_view::npos) {
      if (line.starts_with(kMarker)) return std::string(line.substr(kMarker.size()));
      return std::string(line);
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return platform::Error(platform::concat("could not parse hash from authelia output: ", output));
}

platform::Result<std::string> generatePasswordHash(const std::string& autheliaPath,
                                                   const std::string& password) {
  const auto ran =
      platform::runProcess(autheliaPath, {"crypto", "hash", "generate", "argon2", "--password",
                                          password, "--no-confirm", "--config", "/dev/null"});
  if (!ran.ok()) {
    return platform::Error(platform::concat("authelia crypto failed: ", ran.error->message(),
                                            ", output: ", ran.output));
  }
  return parseDigest(ran.output);
}

platform::Result<Placeholder> makePlaceholder(const std::string& autheliaPath) {
  Placeholder placeholder{generatePassword(kPlaceholderLength), {}};
  auto digest = generatePasswordHash(autheliaPath, placeholder.password);
  if (!digest) return digest.error();
  placeholder.digest = std::move(*digest);
  return placeholder;
}

}  // namespace quorvane::api
