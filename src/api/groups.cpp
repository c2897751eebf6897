#include <string_view>

#include "api/users_handler.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"

namespace quorvane::api {
namespace {

void writeGroup(http::JsonWriter& out, const users::Group& group) {
  out.beginObject();
  out.key("name").string(group.name);
  out.key("members").beginArray();
  for (const auto& member : group.members) out.string(member);
  out.endArray();
  out.endObject();
}

}  // namespace

void UsersHandler::handleListGroups(http::Response& w, http::Request& /*r*/) const {
  auto groups = users_->groups();
  if (!groups) return http::writeError(w, groups.error());
  http::JsonWriter out;
  out.beginArray();
  for (const auto& group : *groups) writeGroup(out, group);
  out.endArray();
  http::writeJson(w, out.take());
}

void UsersHandler::handleGetGroup(http::Response& w, http::Request& r) const {
  auto group = users_->group(r.pathValue("name"));
  if (!group) return http::writeError(w, group.error());
  http::JsonWriter out;
  writeGroup(out, *group);
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
