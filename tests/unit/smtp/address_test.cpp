/*
 * Checks how NewClient turns an address into a host, a port and the two mode flags, and how it
 * words its refusals. A table runs the accepted addresses through one test body that looks only at
 * the accessors of the returned client. The plain tests below it take the refused addresses and
 * compare the error text instead.
 */
#include <gtest/gtest.h>

#include "smtp/client.hpp"

namespace quorvane::smtp {
namespace {

struct AddressCase {
  std::string address;
  std::string host;
  std::string port;
  bool tls;
  bool startTLS;
};

class AddressTable : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTable, PicksHostPortAndMode) {
  const AddressCase& c = GetParam();
  const platform::Result<Client> client = NewClient({c.address, "", "", "", ""});
  // Stops here on an error, because the lines below reach into the client held by the result.
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(client->host(), c.host);
  EXPECT_EQ(client->port(), c.port);
  EXPECT_EQ(client->tls(), c.tls);
  EXPECT_EQ(client->startTLS(), c.startTLS);
}

// A missing port follows the scheme: 25 for smtp, 465 for smtps and 587 for the others, even an
// unknown or absent scheme. Those others also get STARTTLS, and no row has both flags set. An
// explicit port replaces the number but leaves the mode alone.
INSTANTIATE_TEST_SUITE_P(
    Schemes, AddressTable,
    ::testing::Values(
        AddressCase{"smtp://mail.example.org", "mail.example.org", "25", false, false},
        AddressCase{"smtp://mail.example.org:2525", "mail.example.org", "2525", false, false},
        AddressCase{"smtps://mail.example.org", "mail.example.org", "465", true, false},
        AddressCase{"SMTPS://mail.example.org", "mail.example.org", "465", true, false},
        AddressCase{"smtps://mail.example.org:4650", "mail.example.org", "4650", true, false},
        AddressCase{"submission://mail.example.org", "mail.example.org", "587", false, true},
        AddressCase{"submissions://mail.example.org", "mail.example.org", "587", false, true},
        AddressCase{"gopher://mail.example.org:26", "mail.example.org", "26", false, true},
        AddressCase{"//mail.example.org", "mail.example.org", "587", false, true},
        // Without "//" the part before the colon is the scheme: no host at all.
        AddressCase{"mail.example.org:587", "", "587", false, true},
        AddressCase{"smtp://[::1]:25", "::1", "25", false, false},
        AddressCase{"smtp://mail.example.org:", "mail.example.org", "25", false, false},
        // Only host and port count; the login comes from the settings alone.
        AddressCase{"smtp://joe:pw@mail.example.org:2525/path?query=1#part", "mail.example.org",
                    "2525", false, false}));

TEST(NewClient, RequiresAnAddress) {
  const platform::Result<Client> client = NewClient({"", "user", "secret", "a@example.org", ""});
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "SMTP address is required");
}

TEST(NewClient, RejectsUnparseableAddresses) {
  for (const std::string address : {"127.0.0.1:25", "smtp://mail.example.org:abc",
                                    "smtp://mail.example.org:25x", "smtp://a b"}) {
    const platform::Result<Client> client = NewClient({address, "", "", "", ""});
    ASSERT_FALSE(client.ok()) << address;
    // Only the common prefix is compared, as the reason after it depends on the address.
    EXPECT_TRUE(client.error().message().starts_with("invalid SMTP address format: parse \"" +
                                                     address + "\": "))
        << client.error().message();
  }
}

TEST(NewClient, NamesTheBadPort) {
  EXPECT_EQ(NewClient({"smtp://mail.example.org:abc", "", "", "", ""}).error().message(),
            "invalid SMTP address format: parse \"smtp://mail.example.org:abc\": invalid port "
            "\":abc\" after host");
}

}  // namespace
}  // namespace quorvane::smtp
