/*
 * Takes addresses and ranges from text to a yes or no on membership. Single addresses come first,
 * since range matching relies on how they are read, then CIDR ranges, then lists of ranges.
 * Rejected input is tested beside accepted input at each level.
 */
#include "platform/ip_address.hpp"

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(IpAddress, ReadsBothFamiliesAndMappedIPv4AsIPv4) {
  // An IPv4 address mapped into IPv6 comes back as plain IPv4, and IPv6 text in lower case.
  const std::vector<std::pair<std::string, std::string>> cases = {{"192.0.2.1", "192.0.2.1"},
                                                                  {"2001:DB8::1", "2001:db8::1"},
                                                                  {"::ffff:192.0.2.1", "192.0.2.1"},
                                                                  {"::1", "::1"},
                                                                  {"0.0.0.0", "0.0.0.0"}};
  for (const auto& [text, canonical] : cases) {
    const auto address = parseIpAddress(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(ipText(*address), canonical) << text;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "192.0.2", "192.0.2.1.5", "192.0.2.256", "1.2.3.4:80", "[::1]",
                                "fe80::1%eth0", "localhost", " 192.0.2.1", std::string(100, '1')}) {
    EXPECT_FALSE(parseIpAddress(bad)) << bad;
  }
  // The view is 10 bytes long, the nine of the address and a NUL. A parser that stopped at the NUL
  // would accept it.
  EXPECT_FALSE(parseIpAddress(std::string_view("192.0.2.1\0", 10)));
}

TEST(IpRange, MatchesTheFirstPrefixBitsOfItsFamilyOnly) {
  struct Case {
    std::string range;
    std::string address;
    bool inside;
  };
  const std::vector<Case> cases = {{"10.0.0.0/8", "10.255.1.2", true},
                                   {"10.0.0.0/8", "11.0.0.1", false},
                                   {"192.0.2.1", "192.0.2.1", true},
                                   {"192.0.2.1", "192.0.2.2", false},
                                   {"192.0.2.128/25", "192.0.2.200", true},
                                   {"192.0.2.128/25", "192.0.2.127", false},
                                   {"0.0.0.0/0", "203.0.113.9", true},
                                   {"0.0.0.0/0", "::1", false},
                                   {"2001:db8::/32", "2001:db8:ffff::1", true},
                                   {"2001:db8::/32", "2001:db9::1", false},
                                   {"::1", "::1", true},
                                   {"::/0", "192.0.2.1", false},
                                   {"10.0.0.0/8", "::ffff:10.1.1.1", true},
                                   {"172.16.0.0/12", "172.31.255.255", true},
                                   {"172.16.0.0/12", "172.32.0.0", false}};
  for (const auto& c : cases) {
    const auto range = parseIpRange(c.range);
    const auto address = parseIpAddress(c.address);
    // Both must hold a value before they are dereferenced below.
    ASSERT_TRUE(range && address) << c.range << " " << c.address;
    EXPECT_EQ(range->contains(*address), c.inside) << c.range << " " << c.address;
  }
  // The prefix may not exceed 32 bits for IPv4 or 128 for IPv6, and 0008 is refused although its
  // value would fit.
  for (const std::string& bad :
       std::vector<std::string>{"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "/8",
                                "10.0.0.0/8/8", "10.0.0.0/-1", "10.0.0.0/0008"}) {
    EXPECT_FALSE(parseIpRange(bad)) << bad;
  }
}

TEST(IpRanges, AListSeparatedByCommasOrBlanks) {
  // Runs of separators, also at either end, yield no empty entries, so three ranges remain.
  auto ranges = parseIpRanges(" 127.0.0.1, ::1\t10.0.0.0/8,,");
  ASSERT_TRUE(ranges) << ranges.error().message();
  EXPECT_EQ(ranges->size(), 3U);
  EXPECT_TRUE(anyContains(*ranges, *parseIpAddress("10.9.9.9")));
  EXPECT_FALSE(anyContains(*ranges, *parseIpAddress("127.0.0.2")));
  EXPECT_TRUE(parseIpRanges("")->empty());
  // One bad entry fails the whole list, and the message quotes that entry.
  EXPECT_EQ(parseIpRanges("127.0.0.1, proxy.example").error().message(),
            "\"proxy.example\" is not an IP address or CIDR range");
}

}  // namespace
}  // namespace quorvane::platform
