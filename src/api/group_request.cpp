#include "api/group_request.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "api/json_body.hpp"
#include "platform/text.hpp"
#include "users/new_user.hpp"
#include "users/user_rules.hpp"

namespace quorvane::api {
namespace {

namespace json = boost::json;
using platform::concat;
using platform::Error;
using platform::Result;
using users::quotedForMessage;

// An object of texts, booleans and one array of texts.
constexpr std::size_t kMaxGroupBodyDepth = 3;

Error unknownMember(std::string_view name) {
  return Error(concat("Unknown member ", quotedForMessage(name)));
}

}  // namespace

Result<std::vector<std::string>> readUsernames(const json::value& value) {
  const auto wrongKind = [] { return Error("Member \"usernames\" must be an array of strings"); };
  if (!value.is_array()) return wrongKind();
  const auto& array = value.get_array();
  if (array.empty()) return Error("Member \"usernames\" is empty: name at least one user");
  // Counts entries before duplicates are dropped, so a list over the limit is refused even if it
  // repeats one name.
  if (array.size() > users::kMaxUsersPerRequest) {
    return Error(concat("Member \"usernames\" names more than ", users::kMaxUsersPerRequest,
                        " users: send them in several requests"));
  }
  std::vector<std::string> usernames;
  // Holds views into the parsed array, which does not change during the loop. ["ann", "bob",
  // "ann"] gives ann, bob.
  std::unordered_set<std::string_view> seen;
  usernames.reserve(array.size());
  for (const auto& item : array) {
    if (!item.is_string()) return wrongKind();
    const std::string_view name(item.get_string());
    if (name.empty()) return Error("Member \"usernames\" holds an empty username");
    if (name.size() > users::kMaxTextBytes) {
      return Error(concat("Member \"usernames\" holds a username longer than ",
                          users::kMaxTextBytes, " bytes"));
    }
    if (seen.insert(name).second) usernames.emplace_back(name);
  }
  return usernames;
}

Result<GroupRename> decodeGroupRename(std::string_view body) {
  auto object = parseJsonObjectBody(body, kMaxGroupBodyDepth);
  if (!object) return object.error();
  GroupRename rename;
  bool named = false;
  for (const auto& member : *object) {
    if (member.key() == "name") {
      if (!member.value().is_string()) return Error("Member \"name\" must be a string");
      rename.name = std::string(member.value().get_string());
      if (auto valid = users::checkGroupName(rename.name); !valid) {
        return Error(concat("Invalid member \"name\": ", valid.error().message()));
      }
      named = true;
    } else if (member.key() == "merge") {
      if (!member.value().is_bool()) return Error("Member \"merge\" must be a boolean");
      rename.merge = member.value().get_bool();
    } else {
      return unknownMember(member.key());
    }
  }
  if (!named) return Error("Member \"name\" is required: the group's new name");
  return rename;
}

Result<std::vector<std::string>> decodeGroupMembers(std::string_view body) {
  auto object = parseJsonObjectBody(body, kMaxGroupBodyDepth);
  if (!object) return object.error();
  const json::value* usernames = nullptr;
  for (const auto& member : *object) {
    if (member.key() != "usernames") return unknownMember(member.key());
    usernames = &member.value();
  }
  if (usernames == nullptr) return Error("Member \"usernames\" is required");
  return readUsernames(*usernames);
}

}  // namespace quorvane::api
