/*
 * Composes HTML mail pages and puts mail text into the form SMTP carries. A page is a row of fixed
 * fragments with the escaped username and the portal step between them; fragments close tags that
 * earlier ones opened, so their order matters. mailText sets the headers before a body, and
 * dotStuffed is meant for that whole result, since it treats header and body lines alike.
 * envelopeAddress takes the bare address out of a sender that mailText would write in full.
 */
#include "smtp/message.hpp"

#include "platform/text.hpp"
#include "smtp/client.hpp"

namespace quorvane::smtp {
namespace {

// The page is put together from the pieces below: the welcome mail and the
// password reset mail share the layout, the steps that lead to the portal's
// "Reset Password" and the sign-off.
constexpr std::string_view kPageStart = R"(<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <style>
        body { font-family: Arial, sans-serif; line-height: 1.6; color: #333; }
        .container { max-width: 600px; margin: 0 auto; padding: 20px; }
        .header { background-color: #f4f4f4; padding: 20px; text-align: center; }
        .header h1 { margin: 0; font-size: 24px; }
        .content { background-color: #ffffff; padding: 20px; }
        .content ol li { margin-bottom: 8px; }
        .info-box { background-color: #f9f9f9; border-left: 4px solid #999; padding: 15px; margin: 20px 0; font-family: monospace; }
        .footer { font-size: 12px; color: #777; margin-top: 20px; padding-top: 20px; border-top: 1px solid #ddd; }
    </style>
</head>
<body>
    <div class="container">
        <div class="header">
            <h1>)";

// Ends inside an open strong element that both intros close, so the username has to come directly
// after it.
constexpr std::string_view kBeforeGreeting = R"(</h1>
        </div>
        <div class="content">
            <p>Hello <strong>)";

constexpr std::string_view kWelcomeIntro = R"(</strong>,</p>
            <p>Your account has been created in our organization's authentication system. To get started, you need to set your password.</p>
)";

// Like the welcome mail, the reset mail holds no password: a temporary
// password in a mailbox stays valid until it is changed, while the portal's
// reset link is used once and expires. The administrator hands the temporary
// one over when it is needed.
constexpr std::string_view kResetIntro = R"(</strong>,</p>
            <p>An administrator has reset the password of your account in our organization's authentication system. Your old password no longer works. To sign in again, set a password of your own.</p>
)";

constexpr std::string_view kBeforePortal = R"(            <h3>Next Steps:</h3>
            <ol>
                <li>Visit )";

// Closes the list item that kBeforePortal leaves open, so the portal step has to stand between the
// two.
constexpr std::string_view kBeforeUsername = R"(</li>
                <li>Click on "Reset Password"</li>
                <li>Enter your username: <strong>)";

constexpr std::string_view kAfterSteps = R"(</strong></li>
                <li>You will receive a password reset email</li>
                <li>Follow the instructions in that email to set your password</li>
            </ol>
)";

constexpr std::string_view kWelcomeNotice = R"(            <div class="info-box">
                <strong>Important:</strong> Do not try to log in with a temporary password. Set your own password through the password reset process first.
            </div>
)";

// Ends inside the footer paragraph, after a space, so that either mail's footer sentence can
// follow; kPageEnd closes the paragraph.
constexpr std::string_view kBeforeFooter =
    R"(            <p>If you have any problems, please contact your system administrator.</p>
            <p>Best regards,<br>The Authelia Team</p>
        </div>
        <div class="footer">
            <p>This is an automated message, please do not reply to this email. )";

constexpr std::string_view kWelcomeFooter =
    "If you did not request this account, please contact your administrator immediately.";

constexpr std::string_view kResetFooter =
    "If you did not expect this reset, please contact your administrator immediately.";

constexpr std::string_view kPageEnd = R"(</p>
        </div>
    </div>
</body>
</html>
)";

// Returns finished HTML, so callers pass the raw URL and must not escape the result again.
std::string portalStep(std::string_view portalUrl) {
  if (portalUrl.empty()) return "<strong>your organization's Authelia login portal</strong>";
  const std::string url = platform::htmlEscape(portalUrl);
  return platform::concat("the Authelia portal at: <strong><a href=\"", url, "\">", url,
                          "</a></strong>");
}

}  // namespace

std::string welcomeBody(std::string_view username, std::string_view portalUrl) {
  const std::string name = platform::htmlEscape(username);
  return platform::concat(kPageStart, "Welcome to Authelia", kBeforeGreeting, name, kWelcomeIntro,
                          kBeforePortal, portalStep(portalUrl), kBeforeUsername, name, kAfterSteps,
                          kWelcomeNotice, kBeforeFooter, kWelcomeFooter, kPageEnd);
}

// Follows the order of welcomeBody but has no notice box. The name is escaped once and used twice,
// in the greeting and in the username step.
std::string passwordResetBody(std::string_view username, std::string_view portalUrl) {
  const std::string name = platform::htmlEscape(username);
  return platform::concat(kPageStart, "Your Password Was Reset", kBeforeGreeting, name, kResetIntro,
                          kBeforePortal, portalStep(portalUrl), kBeforeUsername, name, kAfterSteps,
                          kBeforeFooter, kResetFooter, kPageEnd);
}

// For "Ops <x@y>", 9 characters with '<' at index 4, the result is the 9 - 4 - 2 = 3 characters
// from index 5, "x@y". Searching from the end skips a '<' inside the display name. "<>" gives an
// empty address.
std::string envelopeAddress(std::string_view sender) {
  const auto open = sender.rfind('<');
  if (open == std::string_view::npos || sender.empty() || sender.back() != '>') {
    return std::string(sender);
  }
  return std::string(sender.substr(open + 1, sender.size() - open - 2));
}

std::string mailText(std::string_view sender, std::string_view toEmail, std::string_view body,
                     std::string_view subject) {
  // The first of the two LFs before the body ends the Content-Type line, the second makes the
  // empty line that closes the headers.
  return platform::concat("From: ", sender, "\nTo: ", toEmail, "\nSubject: ", subject,
                          "\nContent-Type: text/html; charset=UTF-8\n\n", body);
}

std::string dotStuffed(std::string_view text) {
  std::string out;
  // An estimate, not a limit: one extra byte per 16 covers the added CRs when lines average 16
  // bytes or more, and the string grows if that falls short.
  out.reserve(text.size() + text.size() / 16 + 2);
  // Starts true so that a dot in the very first byte is doubled too.
  bool lineStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // Skips the LF of a CR LF pair, which would otherwise count as a second line end and add an
      // empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = false;
  }
  // Only an unfinished last line gets a line end: "a\n.b" becomes "a\r\n..b\r\n", while text that
  // already ends in one gains no empty line and empty text stays empty.
  if (!lineStart) out += "\r\n";
  return out;
}

// The password argument is ignored, so it cannot reach the mail.
std::string Client::generateWelcomeEmail(const std::string& username,
                                         const std::string& /*placeholderPassword*/) const {
  return welcomeBody(username, portalUrl_);
}

}  // namespace quorvane::smtp
