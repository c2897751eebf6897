// Arbitrary bytes from a mail server, read reply after reply as the client
// does; the parser must never read past the buffer, crash or hold more than
// its limits allow.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "smtp/reply.hpp"

using quorvane::smtp::ReplyParse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    const ReplyParse parse = quorvane::smtp::parseReply(rest);
    if (parse.state != ReplyParse::State::kComplete) break;
    const auto& reply = parse.reply;
    if (parse.used == 0 || parse.used > rest.size() ||
        parse.used > quorvane::smtp::kMaxReplyBytes || reply.code < 100 || reply.code > 599 ||
        reply.lines.empty() || reply.lines.size() > quorvane::smtp::kMaxReplyLines) {
      std::abort();
    }
    for (const char c : reply.message()) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
    }
    rest.remove_prefix(parse.used);
  }
  return 0;
}
