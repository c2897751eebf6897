/*
 * Decides byte by byte whether a text is one bare e-mail address. isEmailAddress checks the total
 * length, splits at the last '@', and hands the left side to isDotAtom and the right side to
 * isDomainName or, failing that, isAddressLiteral. Sizes are counted in bytes, so a UTF-8 letter
 * counts for two or more.
 */
#include "users/email_address.hpp"

#include <algorithm>
#include <cstddef>

namespace quorvane::users {
namespace {

constexpr std::size_t kMaxAddress = 254;  // RFC 5321: a path of 256 with its brackets
constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxLabel = 63;

bool isAsciiLetterOrDigit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A byte of a UTF-8 character past ASCII; the C1 controls (U+0080 to U+009F,
// written C2 80 to C2 9F) are control characters all the same.
bool isNonAscii(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return false;
  // Both bytes of a C1 control are refused, the first by looking ahead and the second by looking
  // back: C2 85 fails at either byte, while C3 A9 passes at both.
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return false;
  }
  if (c >= 0x80 && c <= 0x9F && i > 0 && static_cast<unsigned char>(text[i - 1]) == 0xC2) {
    return false;
  }
  return true;
}

// RFC 5322 atext, and UTF-8 past ASCII.
bool isAtext(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (isAsciiLetterOrDigit(c) || isNonAscii(text, i)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Atoms joined by single dots, none empty.
bool isDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      // The first character is known not to be a dot, so i is at least 1 here.
      if (text[i - 1] == '.') return false;
      continue;
    }
    if (!isAtext(text, i)) return false;
  }
  return true;
}

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (!isAsciiLetterOrDigit(c) && c != '-' && !isNonAscii(label, i)) return false;
  }
  return true;
}

bool isDomainName(std::string_view domain) {
  if (domain.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    // For the last label dot is npos, and substr cuts the oversized length at the end of the text.
    // A trailing or doubled dot leaves an empty label, which isLabel refuses.
    if (!isLabel(domain.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "[192.0.2.1]" or "[IPv6:2001:db8::1]": printable ASCII inside, no brackets
// or backslash.
bool isAddressLiteral(std::string_view domain) {
  if (domain.size() < 3 || domain.front() != '[' || domain.back() != ']') return false;
  const std::string_view inside = domain.substr(1, domain.size() - 2);
  return std::all_of(inside.begin(), inside.end(), [](char c) {
    // Bytes past ASCII fail whether char is signed or not: they are either negative or above 126.
    return c >= 33 && c <= 126 && c != '[' && c != ']' && c != '\\';
  });
}

}  // namespace

bool isEmailAddress(std::string_view text) {
  if (text.size() > kMaxAddress) return false;
  // Neither side can hold another '@': "a@b@c" splits into "a@b" and "c", and isAtext refuses the
  // '@' on the left.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.size() > kMaxLocalPart || !isDotAtom(local)) return false;
  return isDomainName(domain) || isAddressLiteral(domain);
}

}  // namespace quorvane::users
