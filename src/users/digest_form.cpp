/*
 * Judges a password digest by its text alone, without computing a hash. digestProblem cuts the
 * digest at '$' and picks one check by the identifier in the second part; named then puts the
 * algorithm's name before whatever that check found. Each check counts the parts before it indexes
 * them, then goes through the parameters and after them the salt and key. The first problem met is
 * the one returned, so none means that every step passed.
 */
#include "users/digest_form.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "platform/text.hpp"

namespace quorvane::users {
namespace {

using platform::concat;
using Problem = std::optional<std::string>;

constexpr std::string_view kInvalidFormat = "provided encoded hash has an invalid format";
constexpr std::string_view kSaltEncoding =
    "provided encoded hash has a salt value that can't be decoded";
constexpr std::string_view kKeyEncoding =
    "provided encoded hash has a key value that can't be decoded";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The standard order with '.' at position 62 instead of '+', so a character's position is still
// the six-bit value isUnpaddedBase64 tests.
constexpr std::string_view kAdaptedAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
// Only membership is tested against this one, so its order has no effect here.
constexpr std::string_view kCryptAlphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// An empty text passes; callers that need at least one character test for that themselves.
bool inAlphabet(std::string_view text, std::string_view alphabet) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return alphabet.find(c) != std::string_view::npos; });
}

// Whether Go's base64 encoding without padding, in strict mode, decodes the
// text: its alphabet only, no length of 4n+1, no bits set past the last byte.
bool isUnpaddedBase64(std::string_view text, std::string_view alphabet) {
  // A single left-over character carries 6 bits, too few for a byte. The alphabet test has to come
  // first: it guarantees that the find below has a position to return.
  if (!inAlphabet(text, alphabet) || text.size() % 4 == 1) return false;
  if (text.empty()) return true;
  const auto last = alphabet.find(text.back());
  // Two left-over characters carry 12 bits for one byte, so the low 4 bits of the last must be
  // zero: in the standard alphabet "QQ" ends in 16 and passes, "QR" ends in 17 and fails.
  if (text.size() % 4 == 2) return (last & 0x0F) == 0;
  // Three carry 18 bits for two bytes, which leaves 2 spare: "QUE" ends in 4 and passes, "QUF"
  // ends in 5 and fails.
  if (text.size() % 4 == 3) return (last & 0x03) == 0;
  return true;
}

// Takes the text only if all of it is decimal digits: a sign, a blank or a trailing letter gives
// none. 4294967295 is read and 4294967296 is not; leading zeros do no harm, "04" is 4.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
      value > 0xFFFFFFFFULL) {
    return std::nullopt;
  }
  return value;
}

// "k=v,k=v" with unsigned 32-bit values and keys from the allowed ones.
Problem readParameters(std::string_view text, std::initializer_list<std::string_view> allowed,
                       std::map<std::string, std::uint64_t>& values) {
  for (const auto pair : platform::splitText(text, ',')) {
    // The first '=' splits the pair, so a second one lands in the value, where number refuses it.
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos) {
      return concat("parameter pair '", pair,
                    "' is not properly encoded: does not contain kv separator '='");
    }
    const std::string_view key = pair.substr(0, equals);
    const auto value = number(pair.substr(equals + 1));
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end() || !value) {
      return concat("provided encoded hash has an invalid option: option '", key, "' with value '",
                    pair.substr(equals + 1), "' is not understood");
    }
    // A repeated key keeps its last value. A key that was not given stays out of the map, and
    // callers reading it with [] get 0.
    values[std::string(key)] = *value;
  }
  return std::nullopt;
}

// "$argon2id$v=19$m=65536,t=3,p=4$salt$key" splits into six parts, the first of them empty.
Problem argon2Problem(const std::vector<std::string_view>& parts) {
  if (parts.size() != 6) return std::string(kInvalidFormat);
  std::map<std::string, std::uint64_t> values;
  // The version is read in the same pass as the parameters; the example above gives
  // "m=65536,t=3,p=4,v=19".
  const std::string joined = concat(parts[3], ",", parts[2]);
  if (auto problem = readParameters(joined, {"v", "k", "m", "t", "p"}, values)) return problem;
  if (values["v"] != 19) return "provided encoded hash has an invalid version: 19 is supported";
  const auto t = values["t"], p = values["p"], m = values["m"];
  // A missing m, t or p reads as 0 and fails here. Memory must be at least 8 times p, so p=4 needs
  // m=32 or more; the values are 64-bit, so the product can't overflow.
  if (t < 1 || p < 1 || p > 16777215 || m < 8 * p) {
    return "provided encoded hash has an invalid option: m, t or p is out of range";
  }
  if (!isUnpaddedBase64(parts[4], kStandardAlphabet)) return std::string(kSaltEncoding);
  // isUnpaddedBase64 accepts an empty text, which is why the key needs its own test for it.
  if (parts[5].empty() || !isUnpaddedBase64(parts[5], kStandardAlphabet))
    return std::string(kKeyEncoding);
  return std::nullopt;
}

// The rounds part is required: "$6$rounds=5000$salt$key" has five parts, while "$6$salt$key" has
// four and is refused.
Problem sha2CryptProblem(const std::vector<std::string_view>& parts) {
  if (parts.size() != 5) return std::string(kInvalidFormat);
  std::map<std::string, std::uint64_t> values;
  if (auto problem = readParameters(parts[2], {"rounds"}, values)) return problem;
  if (parts[3].size() > 16 || !inAlphabet(parts[3], kCryptAlphabet))
    return std::string(kSaltEncoding);
  if (parts[4].empty() || !inAlphabet(parts[4], kCryptAlphabet)) return std::string(kKeyEncoding);
  return std::nullopt;
}

// "$2b$12$" and 53 characters make four parts: the cost is a bare number, and salt and key share
// the last part, so a wrong length or character in either is reported as a key problem.
Problem bcryptProblem(const std::vector<std::string_view>& parts) {
  if (parts.size() != 4) return std::string(kInvalidFormat);
  const auto cost = number(parts[2]);
  if (!cost || *cost < 4 || *cost > 31) {
    return concat("provided encoded hash has an invalid option: cost '", parts[2],
                  "' is not between 4 and 31");
  }
  if (parts[3].size() != 53 || !inAlphabet(parts[3], kCryptAlphabet))
    return std::string(kKeyEncoding);
  return std::nullopt;
}

// The iterations stand alone as a bare number, as in "$pbkdf2-sha512$310000$salt$key", so
// readParameters is not used.
Problem pbkdf2Problem(const std::vector<std::string_view>& parts) {
  if (parts.size() != 5) return std::string(kInvalidFormat);
  const auto iterations = number(parts[2]);
  if (!iterations || *iterations == 0) {
    return concat("provided encoded hash has an invalid option: iterations '", parts[2], "'");
  }
  if (!isUnpaddedBase64(parts[3], kAdaptedAlphabet)) return std::string(kSaltEncoding);
  if (parts[4].empty() || !isUnpaddedBase64(parts[4], kAdaptedAlphabet))
    return std::string(kKeyEncoding);
  return std::nullopt;
}

Problem scryptProblem(const std::vector<std::string_view>& parts) {
  if (parts.size() != 5) return std::string(kInvalidFormat);
  std::map<std::string, std::uint64_t> values;
  if (auto problem = readParameters(parts[2], {"ln", "r", "p", "k"}, values)) return problem;
  // ln, r and p must all be given, as a missing one reads as 0; k is accepted but not looked at.
  if (values["ln"] < 1 || values["ln"] > 58 || values["r"] < 1 || values["p"] < 1) {
    return "provided encoded hash has an invalid option: ln, r or p is out of range";
  }
  if (!isUnpaddedBase64(parts[3], kStandardAlphabet)) return std::string(kSaltEncoding);
  if (parts[4].empty() || !isUnpaddedBase64(parts[4], kStandardAlphabet))
    return std::string(kKeyEncoding);
  return std::nullopt;
}

// None passes through unchanged, so a digest without a problem doesn't turn into a message.
Problem named(std::string_view algorithm, Problem problem) {
  if (!problem) return problem;
  return concat(algorithm, " decode error: ", *problem);
}

}  // namespace

std::optional<std::string> digestProblem(std::string_view digest) {
  if (digest.starts_with("{CRYPT}")) digest.remove_prefix(7);
  const auto parts = platform::splitText(digest, '$');
  // The leading '$' makes the first part empty. At least three parts are needed, so "$6" is
  // already refused here and parts[1] below exists.
  if (parts.size() < 3 || !parts[0].empty()) {
    return "provided encoded hash has an invalid format: the digest doesn't begin with the "
           "delimiter '$'";
  }
  const std::string_view id = parts[1];
  if (id == "argon2id" || id == "argon2i" || id == "argon2d")
    return named("argon2", argon2Problem(parts));
  if (id == "5" || id == "6") return named("sha2crypt", sha2CryptProblem(parts));
  if (id == "2" || id == "2a" || id == "2b" || id == "2x" || id == "2y")
    return named("bcrypt", bcryptProblem(parts));
  if (id == "pbkdf2" || id == "pbkdf2-sha1" || id == "pbkdf2-sha224" || id == "pbkdf2-sha256" ||
      id == "pbkdf2-sha384" || id == "pbkdf2-sha512") {
    return named("pbkdf2", pbkdf2Problem(parts));
  }
  if (id == "scrypt") return named("scrypt", scryptProblem(parts));
  return concat("provided encoded hash has an invalid identifier: the identifier '", id,
                "' is unknown to the decoder");
}

}  // namespace quorvane::users
