#include <gtest/gtest.h>

#include "smtp/client.hpp"
#include "smtp/message.hpp"

namespace quorvane::smtp {
namespace {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

Client clientWithPortal(const std::string& portalUrl) {
  return NewClient({"smtp://mail.example.org", "", "", "noreply@example.org", portalUrl}).value();
}

TEST(WelcomeEmail, NamesTheUserTwiceAndNeverThePassword) {
  const std::string body =
      clientWithPortal("").generateWelcomeEmail("alice", "Placeholder-Secret-42");
  EXPECT_EQ(occurrences(body, "alice"), 2u);
  EXPECT_NE(body.find("Hello <strong>alice</strong>,"), std::string::npos);
  EXPECT_NE(body.find("<strong>alice</strong></li>"), std::string::npos);
  EXPECT_EQ(body.find("Placeholder-Secret-42"), std::string::npos);
  for (const char* part :
       {"<!DOCTYPE html>", "<meta charset=\"UTF-8\">", "max-width: 600px", "Arial", "monospace",
        "<h1>Welcome to Authelia</h1>", "Next Steps:", "Reset Password", "password reset email",
        "<strong>Important:</strong>", "system administrator", "The Authelia Team",
        "automated message", "</html>"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(occurrences(body, "<li>"), 5u);
  EXPECT_GT(body.size(), 2000u);
  EXPECT_LT(body.size(), 2600u);
}

TEST(WelcomeEmail, LinksThePortalWhenItIsKnown) {
  const std::string withPortal =
      clientWithPortal("https://auth.example.org/?a=1&b=2").generateWelcomeEmail("bob", "");
  EXPECT_NE(withPortal.find("<strong><a href=\"https://auth.example.org/?a=1&amp;b=2\">"
                            "https://auth.example.org/?a=1&amp;b=2</a></strong>"),
            std::string::npos);

  const std::string withoutPortal = clientWithPortal("").generateWelcomeEmail("bob", "");
  EXPECT_NE(withoutPortal.find("your organization's Authelia login portal"), std::string::npos);
  EXPECT_EQ(withoutPortal.find("<a "), std::string::npos);
}

TEST(WelcomeEmail, EscapesTheUsername) {
  const std::string body =
      clientWithPortal("").generateWelcomeEmail("<img src=x onerror='a(\"b\")'>&", "");
  EXPECT_EQ(body.find("<img"), std::string::npos);
  EXPECT_EQ(occurrences(body, "&lt;img src=x onerror=&#39;a(&#34;b&#34;)&#39;&gt;&amp;"), 2u);
}

TEST(PasswordResetEmail, ShowsTheWelcomeStepsAndNoPassword) {
  const std::string body = passwordResetBody("b<o>b", "https://auth.example.org/?a=1&b=2");
  EXPECT_EQ(body.find("<code>"), std::string::npos);
  EXPECT_EQ(body.find("assword:"), std::string::npos);
  EXPECT_EQ(occurrences(body, "<strong>b&lt;o&gt;b</strong>"), 2u);
  EXPECT_EQ(body.find("<o>"), std::string::npos);
  EXPECT_NE(body.find("https://auth.example.org/?a=1&amp;b=2</a>"), std::string::npos);
  for (const char* part : {"<h1>Your Password Was Reset</h1>", "reset the password", "Next Steps:",
                           "Reset Password", "did not expect this reset", "</html>"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(occurrences(body, "<li>"), 5u);
  EXPECT_EQ(body.find("Do not try to log in"), std::string::npos);
  EXPECT_EQ(mailText("s@x.org", "t@x.org", "b", kPasswordResetSubject),
            "From: s@x.org\nTo: t@x.org\nSubject: Your Authelia Password Was Reset\n"
            "Content-Type: text/html; charset=UTF-8\n\nb");
}

TEST(MailText, IsTheFourHeadersAnEmptyLineAndTheBody) {
  EXPECT_EQ(mailText("noreply@example.org", "alice@example.org", "<p>body</p>\n"),
            "From: noreply@example.org\n"
            "To: alice@example.org\n"
            "Subject: Welcome to Authelia - Set Your Password\n"
            "Content-Type: text/html; charset=UTF-8\n"
            "\n"
            "<p>body</p>\n");
}

TEST(DotStuffed, EndsLinesWithCrLfAndDoublesLeadingDots) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "a\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {".", "..\r\n"},
      {".a\n..b\nc.d\n", "..a\r\n...b\r\nc.d\r\n"},
      {"x\n.\ny", "x\r\n..\r\ny\r\n"},
      {"x\r\n.\r\n", "x\r\n..\r\n"},
      // A lone CR is a line end too, so no "\r.\r\n" reaches the server.
      {"x\r.\r\n", "x\r\n..\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"a\n\r.b", "a\r\n\r\n..b\r\n"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(dotStuffed(text), expected) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace quorvane::smtp

namespace quorvane::smtp {
namespace {

TEST(EnvelopeAddress, TakesTheAddressOutOfADisplayNameForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"admin@example.org", "admin@example.org"},
      {"Authelia <admin@example.org>", "admin@example.org"},
      {"\"Ops, Team\" <ops@example.org>", "ops@example.org"},
      {"<bare@example.org>", "bare@example.org"},
      {"broken <admin@example.org", "broken <admin@example.org"},
      {"", ""},
  };
  for (const auto& [sender, envelope] : cases)
    EXPECT_EQ(envelopeAddress(sender), envelope) << sender;
}

}  // namespace
}  // namespace quorvane::smtp
