#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "smtp/transport.hpp"

namespace quorvane::smtp {

// True when text holds a CR or LF, which would end an SMTP command early and
// let the rest pass for a command of its own.
bool hasLineBreak(std::string_view text);

// The SMTP commands of one mail on an open connection (RFC 5321). An answer
// other than the expected one fails the step with the server's code and text,
// for example "550 5.1.1 unknown user".
class Conversation {
 public:
  // host is the server name the connection was opened to; PLAIN credentials
  // go only over TLS or to the local host.
  Conversation(Transport& transport, std::string host)
      : transport_(transport), host_(std::move(host)) {}

  // Reads the server's 220 greeting.
  platform::Status greeting();

  // EHLO localhost, falling back to HELO localhost when EHLO is refused. Runs
  // once; later calls return the first result. Every step below that needs it
  // greets first.
  platform::Status hello();

  // Whether the last EHLO answer announced the extension (case-insensitive).
  bool offers(std::string_view keyword) const;

  // STARTTLS, the TLS handshake, and EHLO again over TLS.
  platform::Status startTls();

  // AUTH PLAIN with an empty authorization identity. Refused without sending
  // anything when the server offers no AUTH, or when the connection is plain
  // and the host is not localhost, 127.0.0.1 or ::1.
  platform::Status auth(const std::string& username, const std::string& password);

  platform::Status mail(const std::string& sender);
  platform::Status rcpt(const std::string& recipient);
  platform::Status data();
  // The mail text, dot-stuffed with CR LF line ends.
  platform::Status writeData(std::string_view text);
  // The final ".\r\n" and the server's acceptance of the mail.
  platform::Status endData();
  platform::Status quit();

 private:
  // Sends one command line and expects one of the codes (0: no second code).
  platform::Result<Reply> command(std::string_view line, int expected, int alsoExpected = 0);
  platform::Result<Reply> expect(int expected, int alsoExpected = 0);
  platform::Status ehlo();

  Transport& transport_;
  std::string host_;
  std::optional<platform::Status> hello_;
  std::map<std::string, std::string> extensions_;  // keyword in upper case -> parameters
};

}  // namespace quorvane::smtp
