/*
 * Writes users as JSON, one at a time or as an array fed from a query. Each row is read, written
 * and dropped before the next, so only the text grows with the list. The attributes kept as JSON
 * text are parsed and nested inside their user. An error stops the walk and leaves the writer in
 * the middle of a document.
 */
#include "api/user_json.hpp"

#include <string>

#include "authelia/attributes_json.hpp"
#include "platform/time_text.hpp"

namespace quorvane::api {
namespace {

// The boolean is what remains after text and integer; std::get would throw if the variant gained
// another type without a branch here.
void writeExtraScalar(http::JsonWriter& out, const authelia::ExtraScalar& scalar) {
  if (const auto* text = std::get_if<std::string>(&scalar)) {
    out.string(*text);
  } else if (const auto* number = std::get_if<std::int64_t>(&scalar)) {
    out.number(*number);
  } else {
    out.boolean(std::get<bool>(scalar));
  }
}

}  // namespace

void writeAttributes(http::JsonWriter& out, const authelia::UserAttributes& attributes) {
  out.beginObject();
  bool inAddress = false;
  // The address object is opened at its first non-empty part and closed only after the loop, so
  // allAttributeTexts must list the address parts last: an ordinary field after one would land
  // inside the address. When no part is filled, the key is not written.
  for (const auto field : authelia::allAttributeTexts()) {
    const std::string_view text = attributes.text(field);
    if (text.empty()) continue;
    if (authelia::isAddressPart(field) && !inAddress) {
      out.key("address").beginObject();
      inAddress = true;
    }
    out.key(authelia::keyOf(field)).string(text);
  }
  if (inAddress) out.endObject();
  if (!attributes.extra().empty()) {
    out.key("extra").beginObject();
    for (const auto& attribute : attributes.extra()) {
      out.key(attribute.name);
      // The attribute's own flag picks the form, not the number of items: a multi-valued one with
      // a single item is still an array, ["a"] and not "a".
      if (!attribute.value.multiValued) {
        if (!attribute.value.items.empty()) writeExtraScalar(out, attribute.value.items[0]);
        continue;
      }
      out.beginArray();
      for (const auto& item : attribute.value.items) writeExtraScalar(out, item);
      out.endArray();
    }
    out.endObject();
  }
  out.endObject();
}

void writeUser(http::JsonWriter& out, const users::User& user) {
  const auto groups = users::groupsOf(user);
  const std::string createdAt = platform::sqliteTimeToRfc3339(user.createdAt);
  const std::string updatedAt = platform::sqliteTimeToRfc3339(user.updatedAt);
  out.beginObject();
  out.key("username").string(user.username);
  out.key("display_name").string(user.displayName);
  out.key("email").string(user.email);
  out.key("groups");
  // No groups is written as null, not as an empty array; clients may depend on the difference.
  if (groups.empty()) {
    out.null();
  } else {
    out.beginArray();
    for (const auto group : groups) out.string(group);
    out.endArray();
  }
  if (user.disabled) out.key("disabled").boolean(true);
  // Both times are tested after conversion, so one that converts to an empty text drops its key.
  if (!createdAt.empty()) out.key("created_at").string(createdAt);
  if (!updatedAt.empty()) out.key("updated_at").string(updatedAt);
  // Only a user that has an expiry shows one: the base answers stay as they were.
  if (!user.expiresAt.empty()) {
    out.key("expires_at").string(platform::sqliteTimeToRfc3339(user.expiresAt));
  }
  // Stored only as attributesToJson wrote them; a text that does not read
  // back (edited by hand in the database) is left out rather than fail the answer.
  if (!user.attributes.empty()) {
    // Both tests are needed: the first drops text that cannot be read, the second keeps an empty
    // set from showing as {}.
    if (auto attributes = authelia::attributesFromJson(user.attributes);
        attributes && !attributes->empty()) {
      out.key("attributes");
      writeAttributes(out, *attributes);
    }
  }
  out.endObject();
}

// Each turn calls next, then read, then the visitor; read is valid only after next has reported a
// row. Failures to advance and to read get different prefixes, while the visitor's own error ends
// the walk and is passed on unchanged.
platform::Status forEachUser(users::UserRows& rows,
                             const std::function<platform::Status(const users::User&)>& visit) {
  while (true) {
    auto more = rows.next();
    if (!more) return platform::wrap("Database error", more.error());
    if (!*more) return platform::success();
    auto user = rows.read();
    if (!user) return platform::wrap("Database scan error", user.error());
    if (auto visited = visit(*user); !visited) return visited;
  }
}

platform::Result<std::int64_t> writeUserArray(http::JsonWriter& out, users::UserRows& rows) {
  std::int64_t count = 0;
  out.beginArray();
  auto written = forEachUser(rows, [&](const users::User& user) {
    writeUser(out, user);
    ++count;
    return platform::success();
  });
  // The array is still open at this point, so on an error the caller must discard what the writer
  // holds, as handleFilteredList does.
  if (!written) return written.error();
  out.endArray();
  // The number of rows written lets a caller work out paging without parsing the text.
  return count;
}

}  // namespace quorvane::api
