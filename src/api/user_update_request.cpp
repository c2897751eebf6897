#include "api/user_update_request.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <ctime>

#include "api/json_body.hpp"
#include "authelia/attributes_json.hpp"
#include "platform/text.hpp"
#include "users/attribute_rules.hpp"
#include "users/expiry.hpp"
#include "users/user_rules.hpp"

namespace quorvane::api {
namespace {

namespace json = boost::json;
using platform::concat;
using platform::Error;
using platform::Result;
using platform::Status;
using users::checkDisplayName;
using users::checkEmail;
using users::checkGroupName;
using users::kMaxGroupsPerUser;
using users::kMaxTextBytes;
using users::quotedForMessage;
using users::readRequestAttributes;

// An update is an object of texts and arrays of texts; a little more nesting
// is read so that a wrong kind is named, anything deeper is refused outright.
// The attributes' "extra" object of arrays is as deep as that.
constexpr std::size_t kMaxUpdateDepth = 4;

Error kindError(std::string_view member, std::string_view kind) {
  return Error(concat("Member \"", member, "\" must be ", kind));
}

// Puts the member's name before a message from a rule check, which does not know it: checkEmail's
// "invalid email format" becomes "Invalid member "email": invalid email format".
Error ruleError(std::string_view member, const Error& cause) {
  return Error(concat("Invalid member \"", member, "\": ", cause.message()));
}

Result<std::string> readText(const json::value& value, std::string_view member) {
  if (!value.is_string()) return kindError(member, "a string");
  return std::string(value.get_string());
}

// The texts of an array, each kept once in the order of its first appearance.
Result<std::vector<std::string>> readNames(const json::value& value, std::string_view member) {
  if (!value.is_array()) return kindError(member, "an array of strings");
  const auto& array = value.get_array();
  // The count is taken before duplicates are dropped, so 1001 copies of one name are refused. It
  // also bounds the linear search below, which compares each name with those already kept.
  if (array.size() > kMaxGroupsPerUser) {
    return ruleError(member, Error(concat("more than ", kMaxGroupsPerUser, " groups")));
  }
  std::vector<std::string> names;
  for (const auto& item : array) {
    if (!item.is_string()) return kindError(member, "an array of strings");
    std::string name(item.get_string());
    // ["b", "a", "b"] becomes "b", "a".
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  return names;
}

Status checkNames(const std::vector<std::string>& names, std::string_view member) {
  for (const auto& name : names) {
    if (auto ok = checkGroupName(name); !ok) return ruleError(member, ok.error());
  }
  return platform::success();
}

// Group names that are only taken away need not meet the rules a new name
// meets (a name from an old import may not); they are bounded all the same.
Status checkRemovedNames(const std::vector<std::string>& names) {
  // Length is the one rule here, so a name such as "a,b", which checkGroupName refuses for its
  // comma, can still be removed.
  for (const auto& name : names) {
    if (name.size() > kMaxTextBytes) {
      return ruleError("remove_groups",
                       Error(concat("invalid group name ", quotedForMessage(name))));
    }
  }
  return platform::success();
}

Status readMember(UserUpdate& update, std::string_view name, const json::value& value,
                  const config::ExtraAttributeDeclarations& extraAttributes) {
  if (name == "attributes") {
    if (!value.is_object()) return kindError(name, "an object");
    auto attributes = readRequestAttributes(value, extraAttributes);
    if (!attributes) return ruleError(name, attributes.error());
    // An empty attributes object is passed on as an empty text, not as the JSON of an empty
    // object.
    update.attributes =
        attributes->empty() ? std::string() : authelia::attributesToJson(*attributes);
  } else if (name == "display_name") {
    auto text = readText(value, name);
    if (!text) return text.error();
    if (auto ok = checkDisplayName(*text); !ok) return ruleError(name, ok.error());
    update.displayName = std::move(*text);
  } else if (name == "email") {
    auto text = readText(value, name);
    if (!text) return text.error();
    if (auto ok = checkEmail(*text); !ok) return ruleError(name, ok.error());
    update.email = std::move(*text);
  } else if (name == "groups" || name == "add_groups") {
    auto names = readNames(value, name);
    if (!names) return names.error();
    // checkNames has already put the member's name into its error, so it is returned as it is;
    // wrapping it in ruleError again would repeat the prefix.
    if (auto ok = checkNames(*names, name); !ok) return ok;
    if (name == "groups") {
      update.groups = std::move(*names);
    } else {
      update.addGroups = std::move(*names);
    }
  } else if (name == "remove_groups") {
    auto names = readNames(value, name);
    if (!names) return names.error();
    if (auto ok = checkRemovedNames(*names); !ok) return ok;
    update.removeGroups = std::move(*names);
  } else if (name == "disabled") {
    if (!value.is_bool()) return kindError(name, "a boolean");
    update.disabled = value.get_bool();
  } else if (name == "expires_at") {
    // This is the one member that takes null. It sets an empty text, which is a value of its own
    // and differs from leaving the member out.
    if (value.is_null()) {
      update.expiresAt = std::string();
      return platform::success();
    }
    if (!value.is_string()) return kindError(name, "a string or null");
    auto expiry = users::readExpiry(value.get_string(), std::time(nullptr));
    if (!expiry) return ruleError(name, expiry.error());
    update.expiresAt = std::move(*expiry);
  } else if (name == "username") {
    // Known names that an update may not carry get their own message here; without these branches
    // they would be reported as unknown members.
    return Error("Member \"username\" cannot be changed");
  } else if (name == "password") {
    return Error(
        "Member \"password\" cannot be set: use POST /api/users/{username}/password-reset");
  } else {
    // This name is whatever the request sent, so it is escaped and cut before it is repeated; the
    // branches above pass on names that matched a literal.
    return Error(concat("Unknown member ", quotedForMessage(name)));
  }
  return platform::success();
}

Status checkCombination(const UserUpdate& update, const json::object& object, bool setOperations) {
  // Emptiness is judged on the JSON object, not on the update: {"add_groups": []} names a member
  // and passes, though it leaves the update's list empty.
  if (object.empty()) {
    return Error(
        "Empty update: give at least one of display_name, email, groups, add_groups, "
        "remove_groups, disabled");
  }
  if (update.groups && setOperations) {
    return Error("Member \"groups\" cannot be combined with \"add_groups\" or \"remove_groups\"");
  }
  // Names are compared byte for byte, so adding "Ops" while removing "ops" is not a conflict.
  for (const auto& added : update.addGroups) {
    if (std::find(update.removeGroups.begin(), update.removeGroups.end(), added) !=
        update.removeGroups.end()) {
      return Error(concat("Group ", quotedForMessage(added),
                          " is in both \"add_groups\" and \"remove_groups\""));
    }
  }
  return platform::success();
}

}  // namespace

Result<UserUpdate> decodeUserUpdate(std::string_view body,
                                    const config::ExtraAttributeDeclarations& extraAttributes) {
  auto document = parseJsonObjectBody(body, kMaxUpdateDepth);
  if (!document) return document.error();
  const auto& object = *document;
  UserUpdate update;
  bool setOperations = false;
  for (const auto& member : object) {
    if (auto ok = readMember(update, member.key(), member.value(), extraAttributes); !ok) {
      return ok.error();
    }
    setOperations =
        setOperations || member.key() == "add_groups" || member.key() == "remove_groups";
  }
  if (auto ok = checkCombination(update, object, setOperations); !ok) return ok.error();
  return update;
}

}  // namespace quorvane::api
