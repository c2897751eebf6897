#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "authelia/program.hpp"
#include "platform/result.hpp"

namespace quorvane::authelia {

// The 84 characters placeholder passwords are made of. None of = + - @,
// with which a spreadsheet cell holding the password would begin a formula
// or a number: an administrator who opens the new users' CSV file in one
// would hand out a mangled password.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%^&*()_[]{}|;:,.<>?";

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

// A new placeholder password and its digest, made by Authelia's program
// itself so that the password never appears in any process's arguments:
//   AUTHELIA crypto hash generate argon2 --random --random.length 16
//     --random.characters <kPasswordAlphabet> --no-confirm --config /dev/null
// read with parseRandomPlaceholder. An Authelia too old for "--random" refuses
// it as an unknown flag; from that first refusal on (for the life of the
// Program) the password is made here with generatePassword and
// hashed with generatePasswordHash, and one warning line is logged. What every
// operation that hands out a placeholder calls. At most
// program.hashSlots().limit() runs of the program are under way at once; a
// call waits for a slot. Errors read as those of generatePasswordHash, without any
// placeholder the program was given or printed (withoutPlaceholder).
platform::Result<Placeholder> makePlaceholder(const Program& program);

// The text with every occurrence of the placeholder password, as it is and
// in the URL-encoded form Authelia also prints, replaced by "[placeholder]".
// The one place the hashing step's texts are cleaned before they leave it:
// makePlaceholder passes every error through it, so no route's answer, audit
// row or log line can repeat a placeholder that a program echoed.
std::string withoutPlaceholder(std::string_view text, std::string_view placeholder);

// The placeholder in the output of the "--random" form: the password is the
// rest of the line that begins with "Random Password: ", which must hold
// kPlaceholderLength printable ASCII characters other than the blank (some
// Authelia versions ignore the asked alphabet and use letters and digits);
// the digest is what parseDigest finds. The errors never quote the password.
platform::Result<Placeholder> parseRandomPlaceholder(std::string_view output);

// The digest from the program's output, or none when no line holds the marker.
platform::Result<std::string> parseDigest(std::string_view output);

}  // namespace quorvane::authelia
