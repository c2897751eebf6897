/*
 * Turns bytes received from a mail server into a Reply, and a Reply into one line of text.
 * parseReply keeps nothing between calls: it starts at the front of the buffer each time, so the
 * caller appends new bytes and passes the whole buffer again until the reply is complete or
 * invalid.
 */
#include "smtp/reply.hpp"

#include <optional>

#include "platform/text.hpp"

namespace quorvane::smtp {
namespace {

constexpr std::size_t kQuotedLineBytes = 80;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code of a reply line, or nothing when the line does not start with
// three digits making 100 to 599 followed by '-', ' ' or the line end.
std::optional<int> lineCode(std::string_view line) {
  if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) {
    return std::nullopt;
  }
  // The first digit alone settles the range, as the other two can be anything from 00 to 99.
  if (line[0] < '1' || line[0] > '5') return std::nullopt;
  if (line.size() > 3 && line[3] != '-' && line[3] != ' ') return std::nullopt;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

ReplyParse invalid(std::string error) {
  ReplyParse parse;
  parse.state = ReplyParse::State::kInvalid;
  parse.error = std::move(error);
  return parse;
}

}  // namespace

std::string Reply::message() const {
  std::string text = std::to_string(code);
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    text.push_back(' ');
    for (const char c : line) {
      // Where char is signed, bytes from 0x80 up are negative and would pass for control
      // characters without the cast, turning UTF-8 text into question marks.
      const auto byte = static_cast<unsigned char>(c);
      text.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
    }
  }
  return text;
}

ReplyParse parseReply(std::string_view buffer) {
  ReplyParse parse;
  std::size_t position = 0;
  while (true) {
    const std::size_t end = buffer.find('\n', position);
    if (end == std::string_view::npos) {
      if (buffer.size() - position > kMaxReplyLineBytes) return invalid("reply line too long");
      return parse;  // kIncomplete
    }
    std::string_view line = buffer.substr(position, end - position);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxReplyLineBytes) return invalid("reply line too long");
    position = end + 1;
    if (position > kMaxReplyBytes) return invalid("reply too long");

    const std::optional<int> code = lineCode(line);
    if (!code) {
      // Enough of the line to recognise it, not a whole hostile line in a log.
      return invalid(platform::concat("malformed reply line ",
                                      platform::quoted(line.substr(0, kQuotedLineBytes))));
    }
    if (!parse.reply.lines.empty() && *code != parse.reply.code) {
      return invalid(
          platform::concat("reply lines with different codes ", parse.reply.code, " and ", *code));
    }
    parse.reply.code = *code;
    // "250-SIZE" gives "SIZE"; "250" and "250 " give an empty text that still counts as a line.
    parse.reply.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());

    const bool more = line.size() > 3 && line[3] == '-';
    if (!more) {
      parse.state = ReplyParse::State::kComplete;
      // Bytes after this point belong to the next reply; readReply erases only the used ones.
      parse.used = position;
      return parse;
    }
    // Checked after the last-line return, so a 256th line may end the reply but not announce
    // another.
    if (parse.reply.lines.size() >= kMaxReplyLines) return invalid("reply has too many lines");
  }
}

}  // namespace quorvane::smtp
