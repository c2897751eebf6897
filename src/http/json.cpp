#include "http/json.hpp"

#include <cstdio>

#include "platform/utf8.hpp"

namespace quorvane::http {
namespace {

void appendControl(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view value, bool htmlSafe) {
  out.push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        appendControl(out, c);
      } else if (htmlSafe && (c == '<' || c == '>' || c == '&')) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        out += escape;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const platform::Utf8Char decoded = platform::decodeUtf8(value, i);
    const size_t length = decoded.length;
    // Only one byte is skipped, so decoding resumes at the very next byte and valid text after a
    // broken sequence is kept.
    if (!decoded.valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = value.substr(i, length);
    // These three bytes are U+2028 in UTF-8, and the ones below U+2029; JavaScript before ES2019
    // treated both as line ends inside string literals.
    if (htmlSafe && sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (htmlSafe && sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(sequence);
    }
    i += length;
  }
  out.push_back('"');
}

// Writes the comma due before a key or value. For {"a":1,"b":2}: key a finds the object's flag
// true and clears it, 1 follows a key and needs nothing, key b finds the flag false and writes the
// comma.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value has no container, so no comma.
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  // Drops the closed container's flag; the parent's was already cleared when this one began.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name, true);
  out_.push_back(':');
  // Tells the next separate call that a value follows the colon, so no comma goes between.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value, true);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::stringOrNull(std::optional<std::string_view> value) {
  return value ? string(*value) : null();
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

void writeJson(Response& response, std::string json) {
  response.headers.set("Content-Type", "application/json");
  response.status = 200;
  // The line end counts as part of the body.
  json.push_back('\n');
  response.body = std::move(json);
}

void writeErrorEnvelope(Response& response, int status, std::string_view message) {
  response.headers.set("Content-Type", "application/json");
  response.status = status;
  // The code is written as a string, not a number, and with blanks after the colons, so
  // JsonWriter's compact form cannot produce this text.
  std::string body = "{\"error\": {\"code\": \"" + std::to_string(status) + "\", \"message\": ";
  appendJsonString(body, message, false);
  body += "}}";
  response.body = std::move(body);
}

}  // namespace quorvane::http
