/*
 * Small text helpers for parsing words, wording system errors, splitting, and escaping for logs,
 * messages and HTML. The escaping functions make a single pass over the bytes and build a new
 * string. They differ in what they escape, so one cannot replace another: quoted adds the
 * surrounding quotes and escapes backslashes, while escapeControls does neither.
 */
#include "platform/text.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace quorvane::platform {

std::optional<bool> parseBool(std::string_view text) {
  for (const std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

std::string errnoText(int errnoValue) {
  char buffer[256];
  // This is the GNU form of strerror_r: it returns the text, which need not be in buffer, so the
  // returned pointer is the one to use.
  std::string text = strerror_r(errnoValue, buffer, sizeof buffer);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string pathErrorText(std::string_view operation, std::string_view path, int errnoValue) {
  return concat(operation, " ", path, ": ", errnoText(errnoValue));
}

std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed the bytes from 0x80 up would be negative and pass for
    // control characters below 0x20.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto next = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out.push_back(kHex[next >> 4]);
      out.push_back(kHex[next & 0x0F]);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  return out;
}

std::vector<std::string_view> splitText(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    // Without a further separator, at is npos and substr takes the whole rest, so a text ending in
    // the separator yields a final empty piece. The pieces are views into the caller's text and
    // must not outlive it.
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes from 0x80 up fall through to the plain copy, so UTF-8 text stays readable; 0x07
        // becomes \x07.
        if (byte < 0x20 || byte == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", byte);
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Reading the input and writing elsewhere keeps the ampersands of inserted entities from being
  // escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace quorvane::platform
