/*
 * Parses addresses and CIDR ranges into bytes in network order and tests whether an address lies
 * in a range by comparing leading bits. parseIpRanges cuts a list into entries for parseIpRange,
 * which leaves the part before the slash to parseIpAddress. Since all of them go through that one
 * function, an IPv4-mapped address has become IPv4 before a range sees it.
 */
#include "platform/ip_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/text.hpp"

namespace quorvane::platform {
namespace {

// The longest text inet_pton is ever given: a full IPv6 address with an
// embedded IPv4 part is 45 characters.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN;

bool isV4Mapped(const std::uint8_t* bytes) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // The strict bound keeps one place in the buffer below for the terminating NUL.
  if (text.empty() || text.size() >= kMaxAddressText) return std::nullopt;
  // inet_pton stops at a NUL, so an address followed by a NUL and other bytes would otherwise pass
  // as the address alone.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  char terminated[kMaxAddressText];
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  IpAddress address;
  if (::inet_pton(AF_INET, terminated, address.bytes.data()) == 1) return address;
  std::uint8_t v6[16];
  if (::inet_pton(AF_INET6, terminated, v6) != 1) return std::nullopt;
  if (isV4Mapped(v6)) {
    // The other 12 bytes stay zero, so the result compares equal to the same address parsed from
    // dotted text.
    std::memcpy(address.bytes.data(), v6 + 12, 4);
    return address;
  }
  address.v6 = true;
  std::memcpy(address.bytes.data(), v6, sizeof v6);
  return address;
}

std::string ipText(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

bool IpRange::contains(const IpAddress& address) const {
  if (address.v6 != base.v6) return false;
  const std::size_t whole = prefix / 8;
  if (std::memcmp(address.bytes.data(), base.bytes.data(), whole) != 0) return false;
  const std::size_t rest = prefix % 8;
  // Besides saving work, this keeps a /128 from reading bytes[16], one past the end of the array.
  if (rest == 0) return true;
  // For a /20, whole is 2 and rest is 4, so the mask is 0xF0 and the third byte is compared by its
  // upper four bits.
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address.bytes[whole] & mask) == (base.bytes[whole] & mask);
}

std::optional<IpRange> parseIpRange(std::string_view text) {
  const auto slash = text.find('/');
  const auto address = parseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  IpRange range{*address, address->bits()};
  if (slash == std::string_view::npos) return range;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), range.prefix);
  // from_chars stops at the first character that is no digit, so the end is checked too: "8x" is
  // refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (range.prefix > address->bits()) return std::nullopt;
  return range;
}

Result<std::vector<IpRange>> parseIpRanges(std::string_view list) {
  std::vector<IpRange> ranges;
  constexpr std::string_view kSeparators = ", \t";
  while (true) {
    const auto start = list.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) return ranges;
    list.remove_prefix(start);
    const std::string_view entry = list.substr(0, list.find_first_of(kSeparators));
    const auto range = parseIpRange(entry);
    if (!range) return Error(concat(quoted(entry), " is not an IP address or CIDR range"));
    ranges.push_back(*range);
    list.remove_prefix(entry.size());
  }
}

bool anyContains(const std::vector<IpRange>& ranges, const IpAddress& address) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const IpRange& range) { return range.contains(address); });
}

}  // namespace quorvane::platform
