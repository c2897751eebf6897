#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace quorvane::http {

// Writes compact JSON the way every success body of the service is written:
// no blanks between tokens; inside strings "<", ">" and "&" as \u003c, \u003e,
// \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
// Members appear in the order they are written.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  JsonWriter& boolean(bool value);
  JsonWriter& number(std::int64_t value);
  JsonWriter& null();
  // The text, or null when there is none.
  JsonWriter& stringOrNull(std::optional<std::string_view> value);
  // A value already written as JSON by a JsonWriter, put in as it is.
  JsonWriter& raw(std::string_view json);

  // Room for this many bytes of output, so that a large text is not copied
  // while it grows (pages never written cost no memory).
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

// Appends value as a JSON string (with its quotes). With htmlSafe, "<", ">",
// "&", U+2028 and U+2029 are escaped as well.
void appendJsonString(std::string& out, std::string_view value, bool htmlSafe);

// The JSON reply: Content-Type application/json, the text and one line end, status 200.
void writeJson(Response& response, std::string json);

// The error envelope, exactly {"error": {"code": "404", "message": "..."}}
// without a line end; the message escaped as JSON requires, nothing more.
void writeErrorEnvelope(Response& response, int status, std::string_view message);

}  // namespace quorvane::http
