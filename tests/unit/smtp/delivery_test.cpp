// The client against a real mail server (aiosmtpd) in each of its modes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail_server.hpp"
#include "smtp/client.hpp"

namespace quorvane::smtp {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MailServer;
using ::testing::Not;
using testing::ReceivedMail;
using testing::ServerOptions;
using ::testing::StartsWith;

constexpr char kSender[] = "noreply@example.org";
constexpr char kRecipient[] = "alice@example.org";
// Handed to SendWelcomeEmail as its third argument by each test that sends; the delivery test
// checks that this text does not turn up in the mail.
constexpr char kPlaceholder[] = "Placeholder-Secret-42";

// Shared helpers: client() builds a client with a fixed sender, send() runs one delivery and
// reduces the outcome to a string, and verbs() strips the server log down to command names. A test
// usually starts a MailServer, sends through its address and then compares the log and the stored
// mails.
class Delivery : public ::testing::Test {
 protected:
  // Creates the CA and sets SSL_CERT_FILE before the test body makes a client. MailServer asks for
  // the CA only in its TLS modes, so this covers the other modes too.
  void SetUp() override { testing::TestPki::get(); }

  static Client client(const std::string& address, const std::string& username = "",
                       const std::string& password = "") {
    // The sender is always kSender here; a test that needs another one has to call NewClient
    // itself.
    platform::Result<Client> made = NewClient({address, username, password, kSender, ""});
    EXPECT_TRUE(made.ok()) << made.error().message();
    return std::move(made).value();
  }

  // Sends the welcome mail; returns the error text, empty on success.
  static std::string send(const Client& client, const std::string& to = kRecipient,
                          const std::string& username = "alice") {
    ::testing::internal::CaptureStdout();
    // The client reports success on standard output, so the call runs under capture: a failure
    // must print nothing, a success exactly one line naming the recipient.
    const platform::Status status = client.SendWelcomeEmail(to, username, kPlaceholder);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (!status) {
      EXPECT_EQ(printed, "");
      return status.error().message();
    }
    EXPECT_EQ(printed, "✓ Welcome email sent to " + to + "\n");
    return "";
  }

  static std::vector<std::string> verbs(const MailServer& server) {
    std::vector<std::string> verbs;
    // "MAIL tls=1" becomes "MAIL". A line without a space is kept whole, because find() then
    // returns npos and substr() takes everything.
    for (const std::string& line : server.commands())
      verbs.push_back(line.substr(0, line.find(' ')));
    return verbs;
  }
};

// One way to reach the server: the scheme picks the client's behaviour, the mode picks the
// server's, and the last two fields hold what the server should have seen. The name becomes the
// suffix of the test name.
struct PathCase {
  std::string name;
  std::string scheme;
  std::string mode;
  bool encrypted;
  std::vector<std::string> commands;
};

// Adds the parameter through WithParamInterface rather than TestWithParam, since Delivery already
// derives from Test and a second Test base would make the class ambiguous.
class DeliveryPath : public Delivery, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DeliveryPath, DeliversTheWelcomeMail) {
  const PathCase& c = GetParam();
  MailServer server({.mode = c.mode});
  // A username with line ends and leading dots checks CR LF and transparency.
  const std::string username = "eve\n.hidden\n.";
  ASSERT_EQ(send(client(server.address(c.scheme)), kRecipient, username), "");

  // The whole log is compared, not just parts of it, so an extra command, a missing second EHLO
  // after STARTTLS or a command sent before the upgrade fails the test.
  EXPECT_EQ(server.commands(), c.commands);
  const std::vector<ReceivedMail> mails = server.mails();
  ASSERT_EQ(mails.size(), 1u);
  const ReceivedMail& mail = mails[0];
  EXPECT_EQ(mail.mailFrom, kSender);
  // These options depend on the server's answer to EHLO; after a fallback to HELO the list is
  // empty, as FallsBackToHeloWithoutExtensions shows.
  EXPECT_THAT(mail.mailOptions, ElementsAre("BODY=8BITMIME", "SMTPUTF8"));
  EXPECT_THAT(mail.rcptTos, ElementsAre(kRecipient));
  EXPECT_EQ(mail.tls, c.encrypted);
  EXPECT_EQ(mail.login, "");

  EXPECT_THAT(mail.data, StartsWith("From: noreply@example.org\r\n"
                                    "To: alice@example.org\r\n"
                                    "Subject: Welcome to Authelia - Set Your Password\r\n"
                                    "Content-Type: text/html; charset=UTF-8\r\n"
                                    "\r\n"
                                    "<!DOCTYPE html>\r\n"));
  // Each line feed of the name arrives as CR LF. SMTP has the sender double a dot at the start of
  // a line and the receiver drop one, so without the doubling ".hidden" would arrive as "hidden".
  EXPECT_THAT(mail.data, HasSubstr("Hello <strong>eve\r\n.hidden\r\n.</strong>,</p>\r\n"));
  EXPECT_THAT(mail.data, HasSubstr("<strong>eve\r\n.hidden\r\n.</strong></li>\r\n"));
  EXPECT_THAT(mail.data, HasSubstr("</html>\r\n"));
  EXPECT_THAT(mail.data, Not(HasSubstr(kPlaceholder)));
  std::size_t bareLineFeeds = 0;
  for (std::size_t i = 0; i < mail.data.size(); ++i) {
    // Counts line feeds with no CR before them: "a\r\nb" adds 0, "a\nb" adds 1. The test for i ==
    // 0 comes first so that i - 1 cannot wrap around.
    if (mail.data[i] == '\n' && (i == 0 || mail.data[i - 1] != '\r')) ++bareLineFeeds;
  }
  EXPECT_EQ(bareLineFeeds, 0u);
}

// The plain smtp scheme takes whatever the server offers: it stays unencrypted in the first row
// and upgrades in the second. After STARTTLS the client greets again, because what the server said
// before encryption no longer counts. With smtps the very first EHLO is already encrypted.
INSTANTIATE_TEST_SUITE_P(
    Paths, DeliveryPath,
    ::testing::Values(
        PathCase{"oneCallPlain",
                 "smtp",
                 "plain",
                 false,
                 {"EHLO tls=0", "MAIL tls=0", "RCPT tls=0", "DATA tls=0", "QUIT tls=0"}},
        PathCase{"oneCallUpgradesWhenOffered",
                 "smtp",
                 "starttls",
                 true,
                 {"EHLO tls=0", "STARTTLS tls=0", "EHLO tls=1", "MAIL tls=1", "RCPT tls=1",
                  "DATA tls=1", "QUIT tls=1"}},
        PathCase{"startTls",
                 "submission",
                 "starttls-required",
                 true,
                 {"EHLO tls=0", "STARTTLS tls=0", "EHLO tls=1", "MAIL tls=1", "RCPT tls=1",
                  "DATA tls=1", "QUIT tls=1"}},
        PathCase{"implicitTls",
                 "smtps",
                 "tls",
                 true,
                 {"EHLO tls=1", "MAIL tls=1", "RCPT tls=1", "DATA tls=1", "QUIT tls=1"}}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// HELO brings no list of extensions, so the client may not add options to MAIL, and the mail must
// still get through without them.
TEST_F(Delivery, FallsBackToHeloWithoutExtensions) {
  MailServer server({.mode = "plain", .noEhlo = true});
  ASSERT_EQ(send(client(server.address("smtp"))), "");
  EXPECT_THAT(verbs(server), ElementsAre("EHLO", "HELO", "MAIL", "RCPT", "DATA", "QUIT"));
  ASSERT_EQ(server.mails().size(), 1u);
  EXPECT_TRUE(server.mails()[0].mailOptions.empty());
}

TEST_F(Delivery, AuthenticatesWithPlainOverTls) {
  // Spelling out std::pair in the first element fixes the type of the list; the braces after it
  // could not be deduced alone. The variables are therefore plain character pointers.
  for (const auto& [scheme, mode] : {std::pair{"submission", "starttls"}, {"smtps", "tls"}}) {
    MailServer server({.mode = mode, .auth = "mailer:s3cret"});
    ASSERT_EQ(send(client(server.address(scheme), "mailer", "s3cret")), "") << scheme;
    // The suffix matters: the login has to travel after the upgrade, or inside the TLS connection
    // from the start.
    EXPECT_THAT(server.commands(), Contains("AUTH tls=1")) << scheme;
    ASSERT_EQ(server.mails().size(), 1u) << scheme;
    EXPECT_EQ(server.mails()[0].login, "mailer") << scheme;
  }
}

TEST_F(Delivery, AuthenticatesInPlainTextOnlyToTheLocalHost) {
  // With authPlainText the server accepts a login without TLS, so what happens here depends on the
  // client's own rule for unencrypted connections.
  MailServer server({.mode = "plain", .auth = "mailer:s3cret", .authPlainText = true});
  ASSERT_EQ(send(client(server.address("smtp"), "mailer", "s3cret")), "");
  ASSERT_EQ(server.mails().size(), 1u);
  EXPECT_EQ(server.mails()[0].login, "mailer");
  EXPECT_THAT(server.commands(), Contains("AUTH tls=0"));
}

TEST_F(Delivery, RefusesPlainCredentialsUnencryptedToAnotherHost) {
  // 127.0.0.2 reaches this machine but is not one of the local names.
  MailServer server(
      {.mode = "plain", .host = "127.0.0.2", .auth = "mailer:s3cret", .authPlainText = true});
  // The server would take this login, as the test above shows with the same options on 127.0.0.1.
  // The refusal therefore comes from the client, which goes by the host in the address.
  EXPECT_EQ(send(client(server.address("smtp", "127.0.0.2"), "mailer", "s3cret")),
            "SMTP send failed: refusing to send PLAIN credentials over an unencrypted connection");
  // Nothing follows EHLO: neither the credentials nor an unauthenticated mail.
  EXPECT_THAT(verbs(server), ElementsAre("EHLO"));
  EXPECT_TRUE(server.mails().empty());
}

TEST_F(Delivery, UpgradesBeforeAuthenticatingToAnotherHost) {
  // Same foreign host as in the test above, but now the server offers STARTTLS. The smtp scheme
  // upgrades first, and on the encrypted connection the login is allowed.
  MailServer server({.mode = "starttls", .host = "127.0.0.2", .auth = "mailer:s3cret"});
  ASSERT_EQ(send(client(server.address("smtp", "127.0.0.2"), "mailer", "s3cret")), "");
  EXPECT_THAT(server.commands(), Contains("AUTH tls=1"));
}

TEST_F(Delivery, StopsWhenCredentialsAreWantedButAuthIsNotOffered) {
  // Without the auth option the server announces no AUTH. The client must give up instead of
  // dropping the login and sending the mail anyway.
  MailServer server({.mode = "plain"});
  EXPECT_EQ(send(client(server.address("smtp"), "mailer", "s3cret")),
            "SMTP send failed: server does not offer AUTH");
  EXPECT_THAT(verbs(server), ElementsAre("EHLO"));
}

TEST_F(Delivery, SendsNoAuthWithoutBothUsernameAndPassword) {
  // Half a login counts as none: the mail goes out unauthenticated even though the server offers
  // AUTH.
  for (const auto& [username, password] : {std::pair{"mailer", ""}, {"", "s3cret"}}) {
    MailServer server({.mode = "plain", .auth = "mailer:s3cret", .authPlainText = true});
    ASSERT_EQ(send(client(server.address("smtp"), username, password)), "");
    EXPECT_THAT(verbs(server), Not(Contains("AUTH")));
  }
}

TEST_F(Delivery, ReportsRefusedCredentials) {
  MailServer server({.mode = "starttls", .auth = "mailer:s3cret"});
  // The server's reply, code and text, follows the client's prefix unchanged, so a maintainer of
  // the client must keep both parts.
  EXPECT_EQ(send(client(server.address("submission"), "mailer", "wrong")),
            "SMTP authentication failed: 535 5.7.8 Authentication credentials invalid");
  EXPECT_THAT(verbs(server), Not(Contains("MAIL")));
}

TEST_F(Delivery, ReportsARefusedRecipientWithoutSendingData) {
  // The prefix depends on the scheme: submission and smtps name the failed step, while smtp
  // reports it under the general "SMTP send failed".
  for (const auto& [scheme, mode, prefix] :
       {std::tuple{"submission", "starttls", "SMTP RCPT failed: "},
        {"smtps", "tls", "SMTP RCPT failed: "},
        {"smtp", "plain", "SMTP send failed: "}}) {
    MailServer server({.mode = mode, .refuse = {"nobody@example.org"}});
    EXPECT_EQ(send(client(server.address(scheme)), "nobody@example.org"),
              std::string(prefix) + "550 5.1.1 unknown user");
    // RCPT must have been sent, which shows that the refusal came from the server and not from a
    // check in the client.
    EXPECT_THAT(verbs(server), AllOf(Contains("RCPT"), Not(Contains("DATA"))));
    EXPECT_TRUE(server.mails().empty());
  }
}

TEST_F(Delivery, RefusesLineBreaksInAddressesBeforeConnecting) {
  struct Case {
    const char* scheme;
    std::string sender;
    std::string recipient;
    std::string error;
  };
  // Written into a RCPT command as it stands, this value would end the line early and add a second
  // recipient.
  const std::string broken = "alice@example.org\r\nRCPT TO:<mallory@example.org>";
  // The rows cover CR LF, a lone LF and a lone CR, in the recipient as well as in the sender.
  for (const Case& c : {
           Case{"submission", kSender, broken,
                "SMTP RCPT failed: address must not contain CR or LF"},
           Case{"smtps", kSender, "alice@example.org\n",
                "SMTP RCPT failed: address must not contain CR or LF"},
           Case{"smtp", kSender, broken, "SMTP send failed: address must not contain CR or LF"},
           Case{"submission", "noreply@example.org\rX", kRecipient,
                "SMTP MAIL failed: address must not contain CR or LF"},
       }) {
    // One server mode serves all schemes, because the address check has to come before the dial.
    // If it came later, the smtps row would meet a server that does not start with TLS and report
    // a different error.
    MailServer server({.mode = "starttls"});
    // NewClient accepts a sender with a line break; the error appears only when a mail is sent.
    // The client() helper cannot be used, as it fixes the sender.
    const platform::Result<Client> made =
        NewClient({server.address(c.scheme), "", "", c.sender, ""});
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->SendWelcomeEmail(c.recipient, "alice", kPlaceholder).error().message(),
              c.error);
    EXPECT_TRUE(server.commands().empty());
  }
}

TEST_F(Delivery, VerifiesTheServerCertificate) {
  struct Case {
    const char* scheme;
    const char* mode;
    const char* host;
    std::string error;
  };
  // The cause follows the form of the host in the address: a numeric host gives an IP address
  // mismatch, a name gives a hostname mismatch. The prefix tells at which stage the handshake ran.
  for (const Case& c : {
           Case{"smtps", "tls", "127.0.0.1",
                "TLS dial failed: tls: certificate verify failed: IP address mismatch"},
           Case{"smtps", "tls", "localhost",
                "TLS dial failed: tls: certificate verify failed: hostname mismatch"},
           Case{"submission", "starttls", "localhost",
                "STARTTLS failed: tls: certificate verify failed: hostname mismatch"},
           Case{"smtp", "starttls", "127.0.0.1",
                "SMTP send failed: tls: certificate verify failed: IP address mismatch"},
       }) {
    // The "other.example" certificate is signed by the same trusted CA, so the chain verifies and
    // only the name can be wrong.
    MailServer server({.mode = c.mode, .certName = "other.example"});
    EXPECT_EQ(send(client(server.address(c.scheme, c.host))), c.error) << c.scheme;
    // EHLO may appear in the STARTTLS rows, since it precedes the handshake, but no mail may
    // begin.
    EXPECT_THAT(verbs(server), Not(Contains("MAIL")));
  }
}

TEST_F(Delivery, ChecksTheNameOfTheCertificate) {
  // The "localhost" certificate names localhost; the client resolves the name
  // and verifies the certificate against it.
  MailServer server({.mode = "tls"});
  ASSERT_EQ(send(client(server.address("smtps", "localhost"))), "");
  EXPECT_EQ(server.mails().size(), 1u);
}

TEST_F(Delivery, FailsOnBrokenServers) {
  struct Case {
    const char* mode;
    const char* scheme;
    std::string prefix;
    std::string cause;
  };
  // Prefix and cause are checked separately because the text between them can hold port numbers,
  // which differ from run to run. The same broken server gives different errors per scheme: smtps
  // already fails in the handshake, before any reply line is read.
  for (const Case& c : {
           Case{"close", "submission",
                "SMTP dial failed: read tcp 127.0.0.1:", ": connection closed by the server"},
           Case{"garbage", "submission",
                "SMTP dial failed: ", "malformed reply line \"hello, this is no reply\""},
           Case{"flood", "smtp", "SMTP send failed: ", "reply has too many lines"},
           Case{"garbage", "smtps", "TLS dial failed: tls: handshake: ", ""},
           Case{"close", "smtps", "TLS dial failed: tls: handshake: ", ""},
       }) {
    MailServer server({.mode = c.mode});
    const std::string error = send(client(server.address(c.scheme)));
    // A delivery that wrongly succeeds fails here too, as send() then returns an empty string.
    EXPECT_THAT(error, StartsWith(c.prefix)) << c.mode << " " << c.scheme;
    EXPECT_THAT(error, HasSubstr(c.cause)) << c.mode << " " << c.scheme;
  }
}

TEST_F(Delivery, TestConnectionChecksEachMode) {
  for (const auto& [scheme, mode] :
       {std::pair{"smtp", "plain"}, {"submission", "starttls"}, {"smtps", "tls"}}) {
    MailServer server({.mode = mode});
    const Client tested = client(server.address(scheme));
    ::testing::internal::CaptureStdout();
    const platform::Status status = tested.TestConnection();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(status.ok()) << scheme << ": " << status.error().message();
    // The line names host and port without the scheme.
    EXPECT_EQ(printed, "✓ SMTP connection test passed: 127.0.0.1:" + server.portText() + "\n");
    // No login, no mail: at most the greeting and the upgrade.
    EXPECT_THAT(verbs(server), AllOf(Not(Contains("AUTH")), Not(Contains("MAIL"))));
  }
}

TEST_F(Delivery, TestConnectionReportsEachFailure) {
  {
    // No server runs in this block, so the dial itself has to fail.
    const std::string port = std::to_string(testing::closedPort());
    EXPECT_EQ(client("smtp://127.0.0.1:" + port).TestConnection().error().message(),
              "connection failed: dial tcp 127.0.0.1:" + port + ": connection refused");
  }
  struct Case {
    const char* scheme;
    const char* mode;
    std::string cert;
    std::string prefix;
  };
  // The submission scheme insists on the upgrade: against a plain server it reports the 454 reply
  // and does not carry on unencrypted. The smtps scheme against the same mode fails in the
  // handshake, because the server does not speak TLS.
  for (const Case& c : {
           Case{"smtps", "tls", "other.example",
                "TLS test failed: tls: certificate verify failed: IP address mismatch"},
           Case{"smtps", "plain", "localhost", "TLS test failed: tls: handshake: "},
           Case{"submission", "starttls", "other.example",
                "STARTTLS test failed: tls: certificate verify failed: IP address mismatch"},
           Case{"submission", "plain", "localhost", "STARTTLS test failed: 454 "},
           Case{"submission", "garbage", "localhost", "SMTP dial failed: malformed reply line"},
       }) {
    // The certificate name has an effect only in the tls and starttls rows; MailServer ignores it
    // in the other modes.
    MailServer server({.mode = c.mode, .certName = c.cert});
    const platform::Status status = client(server.address(c.scheme)).TestConnection();
    ASSERT_FALSE(status.ok()) << c.scheme << " " << c.mode;
    // Only the start is compared, since the rest of some messages comes from the TLS library or
    // the server.
    EXPECT_THAT(status.error().message(), StartsWith(c.prefix));
  }
}

}  // namespace
}  // namespace quorvane::smtp
