#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/users_handler.hpp"
#include "authelia/users_file.hpp"
#include "database/group_list.hpp"
#include "database/users.hpp"
#include "http/error_reply.hpp"
#include "http/json.hpp"
#include "platform/text.hpp"

namespace quorvane::api {
namespace {

using platform::concat;

// Groups and their members in the natural order the users file lists
// usernames in; a member is listed once however often its list names the group.
void sortNaturally(std::vector<std::string>& names) {
  // A stable merge sort never reads outside the range, whatever the comparison answers.
  std::stable_sort(names.begin(), names.end(), authelia::naturalLess);
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

void writeGroup(http::JsonWriter& out, std::string_view name,
                const std::vector<std::string>& members) {
  out.beginObject();
  out.key("name").string(name);
  out.key("members").beginArray();
  for (const auto& member : members) out.string(member);
  out.endArray();
  out.endObject();
}

}  // namespace

void UsersHandler::handleListGroups(http::Response& w, http::Request& /*r*/) const {
  std::map<std::string, std::vector<std::string>, std::less<>> members;
  auto visited = database::visitUserGroups(
      *db_, [&members](std::string_view username, std::string_view groups) {
        for (const auto group : database::readGroupListViews(groups)) {
          auto found = members.find(group);
          if (found == members.end())
            found = members.emplace(group, std::vector<std::string>()).first;
          found->second.emplace_back(username);
        }
      });
  if (!visited)
    return http::writeError(w, 500, concat("Database error: ", visited.error().message()));

  std::vector<std::string> names;
  names.reserve(members.size());
  for (auto& [name, users] : members) {
    names.push_back(name);
    sortNaturally(users);
  }
  sortNaturally(names);
  http::JsonWriter out;
  out.beginArray();
  for (const auto& name : names) writeGroup(out, name, members.find(name)->second);
  out.endArray();
  http::writeJson(w, out.take());
}

void UsersHandler::handleGetGroup(http::Response& w, http::Request& r) const {
  const std::string name(r.pathValue("name"));
  auto members = database::groupMembers(*db_, name);
  if (!members)
    return http::writeError(w, 500, concat("Database error: ", members.error().message()));
  if (members->empty()) return http::writeError(w, 404, "Group not found");
  sortNaturally(*members);
  http::JsonWriter out;
  writeGroup(out, name, *members);
  http::writeJson(w, out.take());
}

}  // namespace quorvane::api
