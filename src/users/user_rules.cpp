#include "users/user_rules.hpp"

#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "users/email_address.hpp"

namespace quorvane::users {
namespace {

using platform::Error;

// How much of a refused name an error message repeats.
constexpr std::size_t kMaxEchoedBytes = 64;

Error tooLong(std::string_view what) {
  return Error(platform::concat(what, " is too long (max ", kMaxTextBytes, " bytes)"));
}

}  // namespace

platform::Status checkDisplayName(std::string_view displayName) {
  if (displayName.empty()) return Error("display_name is required");
  // Counts bytes, not characters: 65536 bytes pass, 65537 do not, and a letter outside ASCII takes
  // several.
  if (displayName.size() > kMaxTextBytes) return tooLong("display_name");
  return platform::success();
}

platform::Status checkEmail(std::string_view email) {
  if (email.empty()) return Error("email is required");
  if (!isEmailAddress(email)) return Error("invalid email format");
  return platform::success();
}

platform::Status checkGroupName(std::string_view group) {
  if (group.size() > kMaxTextBytes) return tooLong("a group name");
  // Authelia and the users file would keep such a name, but nobody could
  // tell it apart or type it: an empty group, one with a line break.
  if (group.empty()) return Error("invalid group name \"\": a group name may not be empty");
  // Tested before the list characters, so a name with both a line break and a comma is refused for
  // the line break.
  if (platform::hasControlCharacter(group)) {
    return Error(platform::concat("invalid group name ", quotedForMessage(group),
                                  ": control characters are not allowed"));
  }
  // Spaces inside a name are fine: "web team" passes, " web" does not.
  const bool listable = group.find_first_of(",\"[]") == std::string_view::npos &&
                        !group.starts_with(' ') && !group.ends_with(' ');
  if (listable) return platform::success();
  return Error(platform::concat("invalid group name ", quotedForMessage(group),
                                ": , \" [ and ] are not allowed, nor spaces at either end"));
}

platform::Status validateUserCreate(const UserCreate& user) {
  if (user.Username.empty()) return Error("username is required");
  if (user.Username.size() > kMaxTextBytes) return tooLong("username");
  if (auto valid = checkDisplayName(user.DisplayName); !valid) return valid;
  if (auto valid = checkEmail(user.Email); !valid) return valid;
  // Counted before the names are checked, so an oversized list is refused without walking it;
  // exactly 1000 groups pass.
  if (user.Groups.size() > kMaxGroupsPerUser) {
    return Error(platform::concat("too many groups (max ", kMaxGroupsPerUser, ")"));
  }
  for (const auto group : user.Groups) {
    if (auto valid = checkGroupName(group); !valid) return valid;
  }
  return platform::success();
}

std::string quotedForMessage(std::string_view text) {
  // The limit applies to the raw text, before quoting, so the cut cannot split an escape sequence,
  // and the quoted result may be longer than 64 bytes.
  if (text.size() <= kMaxEchoedBytes) return platform::quoted(text);
  return platform::concat(platform::quoted(text.substr(0, kMaxEchoedBytes)), "...");
}

}  // namespace quorvane::users
