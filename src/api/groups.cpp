#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/group_request.hpp"
#include "api/user_list_query.hpp"
#include "api/users_handler.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/text.hpp"
#include "users/user_rules.hpp"

namespace quorvane::api {
namespace {

// Appends one object to the caller's writer, so the same shape serves as a whole answer and as an
// element of the list.
void writeGroup(http::JsonWriter& out, const users::Group& group) {
  out.beginObject();
  out.key("name").string(group.name);
  out.key("members").beginArray();
  for (const auto& member : group.members) out.string(member);
  out.endArray();
  out.endObject();
}

void writeGroupAnswer(http::Response& w, const platform::Result<users::Group>& group) {
  if (!group) return http::writeError(w, group.error());
  http::JsonWriter out;
  writeGroup(out, *group);
  http::writeJson(w, out.take());
}

// The test on users is for presence, not value: a count of 0 is still written, and the member is
// left out only when no count is passed.
void writeDone(http::Response& w, std::string_view message,
               std::optional<std::size_t> users = std::nullopt) {
  http::JsonWriter out;
  out.beginObject();
  out.key("message").string(message);
  out.key("success").boolean(true);
  if (users) out.key("users").number(static_cast<std::int64_t>(*users));
  out.endObject();
  http::writeJson(w, out.take());
}

}  // namespace

void UsersHandler::handleListGroups(http::Response& w, http::Request& r) const {
  if (hasGroupListQuery(r)) return handleGroupSummaries(w, r);
  auto groups = users_->groups();
  if (!groups) return http::writeError(w, groups.error());
  http::JsonWriter out;
  out.beginArray();
  for (const auto& group : *groups) writeGroup(out, group);
  out.endArray();
  http::writeJson(w, out.take());
}

void UsersHandler::handleGroupSummaries(http::Response& w, http::Request& r) const {
  auto filter = parseGroupListQuery(r);
  if (!filter) return http::writeError(w, 400, filter.error().message());
  auto page = users_->groupSummaries(*filter);
  if (!page) return http::writeError(w, page.error());
  http::JsonWriter out;
  out.beginArray();
  for (const auto& group : page->groups) {
    out.beginObject();
    out.key("name").string(group.name);
    out.key("member_count").number(static_cast<std::int64_t>(group.members));
    out.endObject();
  }
  out.endArray();
  if (filter->limit) {
    setPageHeaders(w, *filter->limit, filter->offset,
                   static_cast<std::int64_t>(page->groups.size()),
                   static_cast<std::int64_t>(page->total),
                   [&](std::int64_t next) { return nextGroupsPageTarget(*filter, next); });
  }
  http::writeJson(w, out.take());
}

void UsersHandler::handleGetGroup(http::Response& w, http::Request& r) const {
  writeGroupAnswer(w, users_->group(groupNameOf(r)));
}

void UsersHandler::handleRenameGroup(http::Response& w, http::Request& r) const {
  const std::string name = groupNameOf(r);
  auto rename = decodeGroupRename(r.body);
  if (!rename) {
    const platform::Error refusal(rename.error().message(), platform::ErrorKind::invalid);
    users_->recordRefusal(
        r.actor, "update", "",
        platform::Error(platform::concat("groups: renaming ", users::quotedForMessage(name), ": ",
                                         refusal.message())));
    return http::writeError(w, refusal);
  }
  writeGroupAnswer(w, users_->renameGroup(name, rename->name, rename->merge, r.actor));
}

void UsersHandler::handleDeleteGroup(http::Response& w, http::Request& r) const {
  const std::string name = groupNameOf(r);
  auto deleted = users_->deleteGroup(name, r.actor);
  if (!deleted) return http::writeError(w, deleted.error());
  writeDone(w, platform::concat("Group ", name, " deleted"), *deleted);
}

void UsersHandler::handleAddGroupMembers(http::Response& w, http::Request& r) const {
  const std::string name = groupNameOf(r);
  auto usernames = decodeGroupMembers(r.body);
  if (!usernames) {
    const platform::Error refusal(usernames.error().message(), platform::ErrorKind::invalid);
    users_->recordRefusal(
        r.actor, "update", "",
        platform::Error(platform::concat("groups: adding members to ",
                                         users::quotedForMessage(name), ": ", refusal.message())));
    return http::writeError(w, refusal);
  }
  writeGroupAnswer(w, users_->addGroupMembers(name, *usernames, r.actor));
}

void UsersHandler::handleRemoveGroupMember(http::Response& w, http::Request& r) const {
  const std::string name = groupNameOf(r);
  const std::string username = usernameOf(r);
  if (auto removed = users_->removeGroupMember(name, username, r.actor); !removed) {
    return http::writeError(w, removed.error());
  }
  writeDone(w, platform::concat("User ", username, " removed from group ", name));
}

}  // namespace quorvane::api
