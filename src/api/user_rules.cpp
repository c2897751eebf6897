/*
 * Checks the texts a user may hold and answers with success or a short error message. The email
 * check splits the address at its last "@" and runs both halves through isDotSeparated, each with
 * its own set of allowed bytes. All checks work on bytes, so lengths are byte counts and non-ASCII
 * UTF-8 passes by its bytes of 0x80 and above, without being decoded. The functions share no state
 * and can be called in any order.
 */
#include "api/user_rules.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace quorvane::api {
namespace {

using platform::Error;

// An RFC 5321 path holds at most 256 bytes, angle brackets included.
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxLocalPartBytes = 64;
// How much of a refused name an error message repeats.
constexpr std::size_t kMaxEchoedBytes = 64;

bool isAsciiAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// atext of RFC 5322, with the UTF-8 bytes of RFC 6531 (SMTPUTF8).
bool isAtomByte(unsigned char c) {
  return isAsciiAlnum(c) || c >= 0x80 ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool isLabelByte(unsigned char c) { return isAsciiAlnum(c) || c == '-' || c >= 0x80; }

// Dot-separated runs of allowed bytes: no empty run, so no leading, trailing
// or doubled dot.
template <typename Allowed>
bool isDotSeparated(std::string_view text, Allowed allowed) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // Clamping a missing dot to the end makes the last run like the others. "a.b" gives the runs
    // "a" and "b" and ends there; "a." gives "a" and then an empty run at the end, which is
    // refused.
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view run = text.substr(start, dot - start);
    if (run.empty()) return false;
    if (!std::all_of(run.begin(), run.end(),
                     [&](char c) { return allowed(static_cast<unsigned char>(c)); })) {
      return false;
    }
    if (dot == text.size()) return true;
    start = dot + 1;
  }
}

bool isDomain(std::string_view domain) {
  if (!isDotSeparated(domain, isLabelByte)) return false;
  // A label neither starts nor ends with a hyphen.
  std::size_t start = 0;
  // The first check has ruled out empty labels, so front() and back() have a byte to read. After
  // the last label start is one past the size, which ends the loop.
  while (start <= domain.size()) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, dot - start);
    if (label.front() == '-' || label.back() == '-') return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

platform::Status checkDisplayName(std::string_view displayName) {
  if (displayName.empty()) return Error("display_name is required");
  if (displayName.size() > kMaxTextBytes) return Error("display_name is too long");
  return platform::success();
}

platform::Status checkEmail(std::string_view email) {
  if (email.empty()) return Error("email is required");
  const std::size_t at = email.rfind('@');
  // The index of "@" is also the length of the local part, so a local part of 64 bytes passes and
  // one of 65 does not.
  if (at == std::string_view::npos || email.size() > kMaxEmailBytes || at > kMaxLocalPartBytes) {
    return Error("invalid email format");
  }
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at + 1);
  // With "a@b@c" the last "@" leaves "a@b" as the local part, and that fails because "@" is not an
  // atom byte.
  if (!isDotSeparated(local, isAtomByte) || !isDomain(domain)) return Error("invalid email format");
  return platform::success();
}

platform::Status checkGroupName(std::string_view group) {
  // The emptiness test must stay first: front() and back() on an empty view are undefined.
  const bool valid = !group.empty() && group.size() <= kMaxTextBytes && group.front() != ' ' &&
                     group.back() != ' ' && std::none_of(group.begin(), group.end(), [](char c) {
                       const auto byte = static_cast<unsigned char>(c);
                       return isControl(byte) || c == ',' || c == '"' || c == '[' || c == ']';
                     });
  if (valid) return platform::success();
  return Error(platform::concat("invalid group name ", quotedForMessage(group)));
}

std::string quotedForMessage(std::string_view text) {
  // A text of exactly 64 bytes is repeated whole; from 65 on the first 64 are quoted and "..."
  // follows the closing quote.
  if (text.size() <= kMaxEchoedBytes) return platform::quoted(text);
  return platform::concat(platform::quoted(text.substr(0, kMaxEchoedBytes)), "...");
}

}  // namespace quorvane::api
