#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail_server.hpp"
#include "smtp/conversation.hpp"
#include "smtp/transport.hpp"

namespace quorvane::smtp {
namespace {

using testing::MailServer;

TEST(Transport, GivesUpOnAServerThatStopsAnswering) {
  MailServer server({.mode = "silent"});
  Transport transport(std::chrono::milliseconds(300));
  ASSERT_TRUE(transport.connect("127.0.0.1", server.portText()).ok());
  const platform::Result<Reply> reply = transport.readReply();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "read tcp 127.0.0.1:" + server.portText() + ": i/o timeout");
}

TEST(Transport, ReadsRepliesInTurn) {
  MailServer server({.mode = "plain"});
  Transport transport;
  ASSERT_TRUE(transport.connect("localhost", server.portText()).ok());
  Conversation conversation(transport, "localhost");
  ASSERT_TRUE(conversation.greeting().ok());
  ASSERT_TRUE(conversation.hello().ok());
  EXPECT_TRUE(conversation.offers("8bitmime"));
  EXPECT_TRUE(conversation.offers("SMTPUTF8"));
  EXPECT_FALSE(conversation.offers("STARTTLS"));
  EXPECT_FALSE(conversation.offers("AUTH"));
  EXPECT_EQ(conversation.data().error().message(), "503 Error: need RCPT command");
  EXPECT_TRUE(conversation.quit().ok());
}

TEST(Transport, NeverSkipsVerificationWithoutAHostName) {
  // An address like "name:587" has no authority and so no host: the dial
  // address reaches the local host, but no certificate can be checked.
  MailServer server({.mode = "starttls"});
  Transport transport;
  ASSERT_TRUE(transport.connect("", server.portText()).ok());
  Conversation conversation(transport, "");
  ASSERT_TRUE(conversation.greeting().ok());
  EXPECT_EQ(conversation.startTls().error().message(),
            "tls: no server name to verify the certificate against");
}

TEST(Transport, ReportsAnUnknownHost) {
  Transport transport;
  const platform::Status status = transport.connect("host.invalid", "25");
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().message(), ::testing::StartsWith("dial tcp: lookup host.invalid: "));
}

}  // namespace
}  // namespace quorvane::smtp
