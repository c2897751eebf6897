#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorvane::platform {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// read as the IPv4 address it maps, so a client counts as one address
// whichever way a dual-stack socket or a proxy wrote it.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

  std::size_t bits() const { return v6 ? 128 : 32; }
  bool operator==(const IpAddress&) const = default;
};

// The address in a text such as "192.0.2.1" or "2001:db8::1" (no port, no
// brackets, no zone); none for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The address as inet_ntop writes it ("2001:db8::1").
std::string ipText(const IpAddress& address);

// An address range in CIDR form: the first `prefix` bits of `base`.
struct IpRange {
  IpAddress base;
  std::size_t prefix = 0;

  bool contains(const IpAddress& address) const;
};

// "10.0.0.0/8", "2001:db8::/32", or a single address (a range of one);
// none for anything else, a prefix longer than the address included.
std::optional<IpRange> parseIpRange(std::string_view text);

// A list of ranges separated by commas and/or blanks ("" is the empty list).
// An entry that is no range is an error: "\"x\" is not an IP address or CIDR range".
Result<std::vector<IpRange>> parseIpRanges(std::string_view list);

bool anyContains(const std::vector<IpRange>& ranges, const IpAddress& address);

}  // namespace quorvane::platform
