#include "smtp/client.hpp"

#include <exception>

#include "metrics/registry.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "smtp/conversation.hpp"
#include "smtp/message.hpp"
#include "smtp/transport.hpp"

namespace quorvane::smtp {
namespace {

using platform::Error;
using platform::Status;
using platform::wrap;

// The start-up test gives up on a server that does not accept a TCP
// connection within this time.
constexpr Duration kTestConnectTimeout = std::chrono::seconds(10);

const Error kLineBreakInAddress("address must not contain CR or LF");

struct Mail {
  const std::string& sender;
  const std::string& recipient;
  const std::string& text;
};

struct Login {
  const std::string& username;
  const std::string& password;

  // Only a complete pair logs in; with either half missing no AUTH is sent.
  bool wanted() const { return !username.empty() && !password.empty(); }
};

// The steps after the connection is secured, shared by implicit TLS and
// STARTTLS. The server has the mail once it accepted the end of the data, so
// the answer to QUIT no longer matters.
Status deliverSecured(Conversation& conversation, const Login& login, const Mail& mail) {
  if (login.wanted()) {
    if (Status s = conversation.auth(login.username, login.password); !s) {
      return wrap("SMTP authentication failed", s.error());
    }
  }
  if (Status s = conversation.mail(mail.sender); !s) return wrap("SMTP MAIL failed", s.error());
  if (Status s = conversation.rcpt(mail.recipient); !s) return wrap("SMTP RCPT failed", s.error());
  if (Status s = conversation.data(); !s) return wrap("SMTP DATA failed", s.error());
  if (Status s = conversation.writeData(mail.text); !s) {
    return wrap("SMTP write failed", s.error());
  }
  if (Status s = conversation.endData(); !s) return wrap("SMTP close failed", s.error());
  (void)conversation.quit();
  return platform::success();
}

Status deliverImplicitTls(const std::string& host, const std::string& port, const Login& login,
                          const Mail& mail) {
  if (hasLineBreak(mail.sender)) return wrap("SMTP MAIL failed", kLineBreakInAddress);
  if (hasLineBreak(mail.recipient)) return wrap("SMTP RCPT failed", kLineBreakInAddress);
  Transport transport;
  if (Status s = transport.connect(host, port); !s) return wrap("TLS dial failed", s.error());
  if (Status s = transport.startTls(host); !s) return wrap("TLS dial failed", s.error());
  Conversation conversation(transport, host);
  if (Status s = conversation.greeting(); !s) {
    return wrap("SMTP client creation failed", s.error());
  }
  return deliverSecured(conversation, login, mail);
}

Status deliverStartTls(const std::string& host, const std::string& port, const Login& login,
                       const Mail& mail) {
  if (hasLineBreak(mail.sender)) return wrap("SMTP MAIL failed", kLineBreakInAddress);
  if (hasLineBreak(mail.recipient)) return wrap("SMTP RCPT failed", kLineBreakInAddress);
  Transport transport;
  Conversation conversation(transport, host);
  if (Status s = transport.connect(host, port); !s) return wrap("SMTP dial failed", s.error());
  if (Status s = conversation.greeting(); !s) return wrap("SMTP dial failed", s.error());
  if (Status s = conversation.startTls(); !s) return wrap("STARTTLS failed", s.error());
  return deliverSecured(conversation, login, mail);
}

// The whole exchange as one step: STARTTLS when the server offers it, and a
// failing QUIT counts, although the server may have taken the mail by then.
Status deliverOneCall(const std::string& host, const std::string& port, const Login& login,
                      const Mail& mail) {
  if (hasLineBreak(mail.sender) || hasLineBreak(mail.recipient)) return kLineBreakInAddress;
  Transport transport;
  Conversation conversation(transport, host);
  if (Status s = transport.connect(host, port); !s) return s;
  if (Status s = conversation.greeting(); !s) return s;
  if (Status s = conversation.hello(); !s) return s;
  if (conversation.offers("STARTTLS")) {
    if (Status s = conversation.startTls(); !s) return s;
  }
  if (login.wanted()) {
    if (Status s = conversation.auth(login.username, login.password); !s) return s;
  }
  if (Status s = conversation.mail(mail.sender); !s) return s;
  if (Status s = conversation.rcpt(mail.recipient); !s) return s;
  if (Status s = conversation.data(); !s) return s;
  if (Status s = conversation.writeData(mail.text); !s) return s;
  if (Status s = conversation.endData(); !s) return s;
  return conversation.quit();
}

Status testConnection(const std::string& host, const std::string& port, bool tls, bool startTLS) {
  {
    Transport probe;
    if (Status s = probe.connect(host, port, kTestConnectTimeout); !s) {
      return wrap("connection failed", s.error());
    }
  }
  if (tls) {
    Transport transport;
    Status s = transport.connect(host, port);
    if (s) s = transport.startTls(host);
    if (!s) return wrap("TLS test failed", s.error());
  } else if (startTLS) {
    Transport transport;
    Conversation conversation(transport, host);
    Status s = transport.connect(host, port);
    if (s) s = conversation.greeting();
    if (!s) return wrap("SMTP dial failed", s.error());
    // Closed without QUIT: the test only proves that TLS can be set up.
    if (s = conversation.startTls(); !s) return wrap("STARTTLS test failed", s.error());
  }
  return platform::success();
}

}  // namespace

Status Client::TestConnection() const {
  Status result;
  try {
    result = testConnection(host_, port_, tls_, startTLS_);
  } catch (const std::exception& e) {
    // Only resource exhaustion throws below; it still must not escape.
    result = Error(platform::concat("connection failed: ", e.what()));
  }
  if (!result) return result;
  platform::printLine(platform::concat("✓ SMTP connection test passed: ", host_, ":", port_));
  return platform::success();
}

Status Client::deliver(const std::string& toEmail, const std::string& text) const {
  Status delivered = deliverByPath(toEmail, text);
  if (metrics_) (delivered ? metrics_->service().mailsSent : metrics_->service().mailsFailed).add();
  return delivered;
}

Status Client::deliverByPath(const std::string& toEmail, const std::string& text) const {
  // The From header carries the sender as configured, the envelope only its address.
  const std::string envelopeSender = envelopeAddress(sender_);
  const Mail mail{envelopeSender, toEmail, text};
  const Login login{username_, password_};
  try {
    if (tls_) return deliverImplicitTls(host_, port_, login, mail);
    if (startTLS_) return deliverStartTls(host_, port_, login, mail);
    if (Status s = deliverOneCall(host_, port_, login, mail); !s) {
      return wrap("SMTP send failed", s.error());
    }
    return platform::success();
  } catch (const std::exception& e) {
    // Only resource exhaustion throws below; it still must not escape.
    return Error(platform::concat("SMTP send failed: ", e.what()));
  }
}

Status Client::SendWelcomeEmail(const std::string& toEmail, const std::string& username,
                                const std::string& placeholderPassword) const {
  Status result = deliver(
      toEmail, mailText(sender_, toEmail, generateWelcomeEmail(username, placeholderPassword)));
  if (!result) return result;
  platform::printLine(platform::concat("✓ Welcome email sent to ", toEmail));
  return platform::success();
}

Status Client::sendPasswordResetEmail(const std::string& toEmail,
                                      const std::string& username) const {
  Status result = deliver(
      toEmail,
      mailText(sender_, toEmail, passwordResetBody(username, portalUrl_), kPasswordResetSubject));
  if (!result) return result;
  platform::printLine(platform::concat("✓ Password reset email sent to ", toEmail));
  return platform::success();
}

}  // namespace quorvane::smtp
