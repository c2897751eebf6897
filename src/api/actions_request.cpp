#include "api/actions_request.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "api/group_request.hpp"
#include "api/json_body.hpp"
#include "platform/text.hpp"
#include "users/user_rules.hpp"

namespace quorvane::api {
namespace {

namespace json = boost::json;
using platform::concat;
using platform::Error;
using platform::Result;
using provision::ActionRequest;
using provision::UserAction;

// An acceptable body nests two deep: the object, and an array of strings inside it.
constexpr std::size_t kMaxActionsDepth = 3;
// Text for the error messages only. What is accepted is decided by userActionNamed, so a new
// action has to be added here as well.
constexpr std::string_view kActionNames =
    "disable, enable, delete, add_groups, remove_groups, reset_password";

Result<UserAction> readAction(const json::value& value) {
  if (!value.is_string()) return Error("Member \"action\" must be a string");
  auto action = provision::userActionNamed(value.get_string());
  if (!action) {
    return Error(concat("Unknown action ", users::quotedForMessage(value.get_string()), ": one of ",
                        kActionNames));
  }
  return *action;
}

Result<std::vector<std::string>> readGroups(const json::value& value, bool added) {
  const auto wrongKind = [] { return Error("Member \"groups\" must be an array of strings"); };
  if (!value.is_array()) return wrongKind();
  const auto& array = value.get_array();
  if (array.empty()) return Error("Member \"groups\" is empty: name at least one group");
  // Counted before repeats are dropped, so a name given twice uses two places. The cap also keeps
  // the linear search for repeats below short.
  if (array.size() > users::kMaxGroupsPerUser) {
    return Error(concat("Member \"groups\" names more than ", users::kMaxGroupsPerUser, " groups"));
  }
  std::vector<std::string> groups;
  for (const auto& item : array) {
    if (!item.is_string()) return wrongKind();
    std::string name(item.get_string());
    // Names only taken away need not meet the rules (an old import's may not).
    auto valid = added ? users::checkGroupName(name)
                       : (name.size() > users::kMaxTextBytes
                              ? platform::Status(Error(
                                    concat("invalid group name ", users::quotedForMessage(name))))
                              : platform::success());
    if (!valid) return Error(concat("Invalid member \"groups\": ", valid.error().message()));
    // The first mention keeps its place: ["dev", "ops", "dev"] becomes dev, ops.
    if (std::find(groups.begin(), groups.end(), name) == groups.end()) {
      groups.push_back(std::move(name));
    }
  }
  return groups;
}

}  // namespace

Result<ActionRequest> decodeActionRequest(std::string_view body) {
  auto document = parseJsonObjectBody(body, kMaxActionsDepth);
  if (!document) return document.error();
  const json::value* action = nullptr;
  const json::value* usernames = nullptr;
  const json::value* groups = nullptr;
  for (const auto& member : *document) {
    if (member.key() == "action") {
      action = &member.value();
    } else if (member.key() == "usernames") {
      usernames = &member.value();
    } else if (member.key() == "groups") {
      groups = &member.value();
    } else {
      return Error(concat("Unknown member ", users::quotedForMessage(member.key())));
    }
  }
  if (action == nullptr) {
    return Error(concat("Member \"action\" is required: one of ", kActionNames));
  }
  ActionRequest request;
  auto read = readAction(*action);
  if (!read) return read.error();
  request.action = *read;
  if (usernames == nullptr) return Error("Member \"usernames\" is required");
  auto names = readUsernames(*usernames);
  if (!names) return names.error();
  request.usernames = std::move(*names);
  if (!provision::takesGroups(request.action)) {
    if (groups != nullptr) {
      return Error("Member \"groups\" is only for the actions add_groups and remove_groups");
    }
    return request;
  }
  if (groups == nullptr) return Error("Member \"groups\" is required for this action");
  auto groupNames = readGroups(*groups, request.action == UserAction::addGroups);
  if (!groupNames) return groupNames.error();
  request.groups = std::move(*groupNames);
  return request;
}

}  // namespace quorvane::api
