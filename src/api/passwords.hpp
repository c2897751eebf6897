#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::api {

// The 88 characters placeholder passwords are made of.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()_+-=[]{}|;:,.<>?";

// A password of length characters, each drawn uniformly from the alphabet
// with the kernel's cryptographically secure random source. If that source
// keeps failing the process ends: a weak password must never be handed out.
std::string generatePassword(std::size_t length);

// The digest Authelia's program prints for the password: runs
// "AUTHELIA crypto hash generate argon2 --password P --no-confirm --config /dev/null"
// and takes the first line that contains "Digest: ".
platform::Result<std::string> generatePasswordHash(const std::string& autheliaPath,
                                                   const std::string& password);

// A new placeholder password and the digest Authelia's program made of it.
struct Placeholder {
  std::string password;
  std::string digest;
};

// The length of every placeholder password.
inline constexpr std::size_t kPlaceholderLength = 16;

// Makes a placeholder password and has Authelia's program hash it: what every
// route that hands out a placeholder calls. Errors read as those of
// generatePasswordHash.
platform::Result<Placeholder> makePlaceholder(const std::string& autheliaPath);

// The digest from the program's output, or none when no line holds the marker.
platform::Result<std::string> parseDigest(std::string_view output);

}  // namespace quorvane::api
