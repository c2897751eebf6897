/*
 * Passes JSON kept as text on to an answer by parsing it into a tree and writing that tree again
 * value by value. Text that cannot be used raises no error: it becomes an empty object, so the
 * surrounding document stays well formed.
 */
#include "api/stored_json.hpp"

#include <boost/json.hpp>

namespace quorvane::api {
namespace {

namespace json = boost::json;

// Calls itself for each nested level; the depth limit set for the parser in writeStoredObject is
// what bounds this recursion.
void writeValue(http::JsonWriter& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::object:
      out.beginObject();
      for (const auto& member : value.get_object()) {
        out.key(member.key());
        writeValue(out, member.value());
      }
      out.endObject();
      return;
    case json::kind::array:
      out.beginArray();
      for (const auto& item : value.get_array()) writeValue(out, item);
      out.endArray();
      return;
    case json::kind::string:
      out.string(value.get_string());
      return;
    case json::kind::bool_:
      out.boolean(value.get_bool());
      return;
    case json::kind::int64:
      out.number(value.get_int64());
      return;
    // The parser picks uint64 only for integers too large for int64, such as 9223372036854775808,
    // so these and doubles are written as the text Boost.JSON makes of them.
    case json::kind::uint64:
    case json::kind::double_:
      out.raw(json::serialize(value));
      return;
    case json::kind::null:
      out.null();
      return;
  }
}

}  // namespace

void writeStoredObject(http::JsonWriter& out, std::string_view text) {
  boost::system::error_code ec;
  // The service writes these objects a few levels deep; a deeper one is not its own.
  json::parse_options options;
  options.max_depth = 8;
  const auto parsed = text.empty() ? json::value() : json::parse(text, ec, {}, options);
  // Valid JSON of another kind, such as [1], is turned down here too, since callers are promised
  // an object.
  if (text.empty() || ec || !parsed.is_object()) {
    out.beginObject().endObject();
    return;
  }
  writeValue(out, parsed);
}

}  // namespace quorvane::api
