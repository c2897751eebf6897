/*
 * Speaks the client side of SMTP over a transport, one command and one reply at a time. command
 * writes a line and leaves the reply to expect, which turns an unwanted code into an error. The
 * greeting is read first; then come the optional startTls and auth, and mail, rcpt, data,
 * writeData, endData and quit in that order. startTls, auth, mail and quit call hello themselves,
 * and its remembered result and the table of announced extensions steer the later steps.
 */
#include "smtp/conversation.hpp"

#include <vector>

#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "smtp/message.hpp"

namespace quorvane::smtp {
namespace {

// Changes ASCII letters only, whatever the locale. Keywords pass through it when stored and when
// looked up, so their case does not matter.
std::string upperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

// A CR or LF inside an address would end the command early and make the rest a line of its own.
bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A failed read and an unwanted code both come back as errors, the latter with the server's
// message. A caller that allows two codes must look at the reply to tell them apart.
platform::Result<Reply> Conversation::expect(int expected, int alsoExpected) {
  platform::Result<Reply> reply = transport_.readReply();
  if (!reply) return reply;
  if (reply->code != expected && reply->code != alsoExpected) {
    return platform::Error(reply->message());
  }
  return reply;
}

// The line comes without its ending, which is added here.
platform::Result<Reply> Conversation::command(std::string_view line, int expected,
                                              int alsoExpected) {
  if (platform::Status sent = transport_.write(platform::concat(line, "\r\n")); !sent) {
    return sent.error();
  }
  return expect(expected, alsoExpected);
}

platform::Status Conversation::greeting() {
  if (auto reply = expect(220); !reply) return reply.error();
  return platform::success();
}

// Replaces the table only after a 250, keyed by upper-case keyword: "auth PLAIN LOGIN" is stored
// as "AUTH" with "PLAIN LOGIN". A line without a space is all keyword, with empty parameters.
platform::Status Conversation::ehlo() {
  platform::Result<Reply> reply = command("EHLO localhost", 250);
  if (!reply) return reply.error();
  extensions_.clear();
  // The first line greets; each further line is "KEYWORD [parameters]".
  for (std::size_t i = 1; i < reply->lines.size(); ++i) {
    const std::string_view line = reply->lines[i];
    const std::size_t space = line.find(' ');
    const std::string_view keyword = line.substr(0, space);
    const std::string_view parameters =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    extensions_[upperCase(keyword)] = std::string(parameters);
  }
  return platform::success();
}

// Greets once and remembers the result, failure included, so later calls send nothing. HELO is the
// fallback when EHLO fails; it fills no table, so no extension is then offered.
platform::Status Conversation::hello() {
  if (hello_) return *hello_;
  if (platform::Status status = ehlo(); status) {
    hello_ = status;
  } else if (auto reply = command("HELO localhost", 250); reply) {
    hello_ = platform::success();
  } else {
    hello_ = platform::Status(reply.error());
  }
  return *hello_;
}

// Answers from the last EHLO, so it is false for everything before hello has run.
bool Conversation::offers(std::string_view keyword) const {
  return extensions_.count(upperCase(keyword)) > 0;
}

platform::Status Conversation::startTls() {
  if (platform::Status greeted = hello(); !greeted) return greeted;
  if (auto reply = command("STARTTLS", 220); !reply) return reply.error();
  if (platform::Status secured = transport_.startTls(host_); !secured) return secured;
  // What the server announced in plain text may have been forged; ask again.
  extensions_.clear();
  // Calls ehlo directly, since hello would return its remembered success and leave the table
  // empty. There is no HELO fallback here.
  return ehlo();
}

platform::Status Conversation::auth(const std::string& username, const std::string& password) {
  if (platform::Status greeted = hello(); !greeted) return greeted;
  if (!offers("AUTH")) return platform::Error("server does not offer AUTH");
  // PLAIN is only base64, readable by anyone on the path, so without encryption it goes to the
  // local host alone.
  if (!transport_.encrypted() && !isLocalHost(host_)) {
    return platform::Error("refusing to send PLAIN credentials over an unencrypted connection");
  }
  std::string credentials;
  // The NUL bytes are appended by count because a "\0" literal would end at once as a C string.
  // "ann" and "pw" give seven bytes: NUL, ann, NUL, pw.
  credentials.append(1, '\0').append(username).append(1, '\0').append(password);
  platform::Result<Reply> reply =
      command(platform::concat("AUTH PLAIN ", platform::base64(credentials)), 235, 334);
  if (!reply) return reply.error();
  if (reply->code == 334) {
    // PLAIN says everything at once; a challenge means the server wants
    // something else, so the exchange is cancelled.
    (void)command("*", 501);
    return platform::Error("unexpected server challenge");
  }
  return platform::success();
}

// The parameters are added only if announced; a server greeted with HELO gets the bare command.
platform::Status Conversation::mail(const std::string& sender) {
  if (hasLineBreak(sender)) return platform::Error("address must not contain CR or LF");
  if (platform::Status greeted = hello(); !greeted) return greeted;
  std::string line = platform::concat("MAIL FROM:<", sender, ">");
  if (offers("8BITMIME")) line += " BODY=8BITMIME";
  if (offers("SMTPUTF8")) line += " SMTPUTF8";
  if (auto reply = command(line, 250); !reply) return reply.error();
  return platform::success();
}

// Sends no greeting of its own, so mail must have succeeded before. 251 also accepts the
// recipient, for forwarding.
platform::Status Conversation::rcpt(const std::string& recipient) {
  if (hasLineBreak(recipient)) return platform::Error("address must not contain CR or LF");
  if (auto reply = command(platform::concat("RCPT TO:<", recipient, ">"), 250, 251); !reply) {
    return reply.error();
  }
  return platform::success();
}

platform::Status Conversation::data() {
  if (auto reply = command("DATA", 354); !reply) return reply.error();
  return platform::success();
}

// Reads no reply: after 354 the server stays silent until endData sends the final dot.
platform::Status Conversation::writeData(std::string_view text) {
  return transport_.write(dotStuffed(text));
}

// The dot must stand alone on its line, so the text before it has to end with a line break.
platform::Status Conversation::endData() {
  if (auto reply = command(".", 250); !reply) return reply.error();
  return platform::success();
}

platform::Status Conversation::quit() {
  if (platform::Status greeted = hello(); !greeted) return greeted;
  if (auto reply = command("QUIT", 221); !reply) return reply.error();
  return platform::success();
}

}  // namespace quorvane::smtp
