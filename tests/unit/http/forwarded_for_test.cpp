#include "http/forwarded_for.hpp"

#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

struct Case {
  std::string peer;
  std::vector<std::string> forwardedFor;  // one field each
  std::string client;
};

TEST(ClientAddress, TakenFromXForwardedForOnlyFromATrustedProxy) {
  const auto trusted = *platform::parseIpRanges("127.0.0.1, 10.0.0.0/8, ::1");
  const std::vector<Case> cases = {
      // not from a proxy: the header is anybody's to write
      {"203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"127.0.0.2", {"198.51.100.1"}, "127.0.0.2"},
      // from a proxy: the right-most address that is no proxy
      {"127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1", {"6.6.6.6, 198.51.100.1, 10.1.2.3"}, "198.51.100.1"},
      {"127.0.0.1", {"6.6.6.6", "198.51.100.1,10.1.2.3"}, "198.51.100.1"},
      {"::1", {"2001:DB8::7"}, "2001:db8::7"},
      {"::ffff:127.0.0.1", {" ::ffff:198.51.100.1 "}, "198.51.100.1"},
      {"127.0.0.1", {"198.51.100.1:4711"}, "198.51.100.1"},
      {"127.0.0.1", {"[2001:db8::7]:4711"}, "2001:db8::7"},
      // every hop a proxy: the farthest one
      {"127.0.0.1", {"10.0.0.5, 10.0.0.6"}, "10.0.0.5"},
      // no header, or an entry that is no address: the last trusted hop
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.1, unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"unknown, 10.0.0.5"}, "10.0.0.5"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"127.0.0.1", {"198.51.100.1:port"}, "127.0.0.1"},
      {"127.0.0.1", {",,,,198.51.100.1"}, "198.51.100.1"},
  };
  for (const auto& c : cases) {
    Headers headers;
    for (const auto& value : c.forwardedFor) headers.add("X-Forwarded-For", value);
    EXPECT_EQ(clientAddress(c.peer, headers, trusted), c.client) << c.peer;
  }
  Headers spoofed;
  spoofed.add("x-forwarded-for", "198.51.100.1");
  EXPECT_EQ(clientAddress("127.0.0.1", spoofed, {}), "127.0.0.1");  // none trusted
  EXPECT_EQ(clientAddress("127.0.0.1", spoofed, trusted), "198.51.100.1");
}

}  // namespace
}  // namespace quorvane::http
