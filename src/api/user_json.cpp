#include "api/user_json.hpp"

#include <string>

#include "database/group_list.hpp"
#include "platform/time_text.hpp"

namespace quorvane::api {

void writeUser(http::JsonWriter& out, const database::StoredUser& user) {
  const auto groups = database::readGroupListViews(user.groups);
  const std::string createdAt = platform::sqliteTimeToRfc3339(user.createdAt);
  const std::string updatedAt = platform::sqliteTimeToRfc3339(user.updatedAt);
  out.beginObject();
  out.key("username").string(user.username);
  out.key("display_name").string(user.displayName);
  out.key("email").string(user.email);
  out.key("groups");
  if (groups.empty()) {
    out.null();
  } else {
    out.beginArray();
    for (const auto group : groups) out.string(group);
    out.endArray();
  }
  if (user.disabled) out.key("disabled").boolean(true);
  if (!createdAt.empty()) out.key("created_at").string(createdAt);
  if (!updatedAt.empty()) out.key("updated_at").string(updatedAt);
  out.endObject();
}

platform::Result<std::int64_t> writeUserArray(http::JsonWriter& out, database::UserRows& rows) {
  std::int64_t count = 0;
  out.beginArray();
  while (true) {
    auto more = rows.next();
    if (!more) return platform::wrap("Database error", more.error());
    if (!*more) break;
    auto user = rows.read();
    if (!user) return platform::wrap("Database scan error", user.error());
    writeUser(out, *user);
    ++count;
  }
  out.endArray();
  return count;
}

}  // namespace quorvane::api
