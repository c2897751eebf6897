#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::smtp {

// A server's reply: its three-digit code and the text of each of its lines
// (without code, separator and line end).
struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // "550 5.1.1 unknown user": the code and the lines joined by a space, control
  // characters replaced, so a reply always reads as one line in a log.
  std::string message() const;
};

// Limits that keep a hostile or broken server from making us hold an
// unbounded amount of text: RFC 5321 allows 512 octets per reply line, and
// real EHLO answers have a dozen lines.
inline constexpr std::size_t kMaxReplyLineBytes = 4096;
inline constexpr std::size_t kMaxReplyLines = 256;
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} * 1024;

struct ReplyParse {
  enum class State { kIncomplete, kComplete, kInvalid };

  State state = State::kIncomplete;
  Reply reply;           // kComplete: the reply
  std::size_t used = 0;  // kComplete: bytes of the buffer the reply took
  std::string error;     // kInvalid: why the bytes are no reply
};

// Reads the first reply from bytes received so far. Lines end with CR LF or
// a bare LF; each is "ddd-text" (more lines follow) or "ddd text" / "ddd" (last
// line), all with the same code. Never reads past the buffer; says kIncomplete
// while the reply may still be completed by more bytes within the limits.
ReplyParse parseReply(std::string_view buffer);

}  // namespace quorvane::smtp
