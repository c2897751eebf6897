/*
 * Decides whether a user may be written under the given search settings, first from the username
 * or address alone, then against the other users. The single-value checks need no database.
 * findSearchConflict asks the OtherUsers it is handed, which may stand for the table or for a
 * batch still being checked, and passes on the first conflict or database error. With both
 * settings off nothing is refused and nothing is looked up.
 */
#include "users/search_rules.hpp"

#include "platform/letter_case.hpp"
#include "platform/text.hpp"

namespace quorvane::users {
namespace {

using platform::concat;
using platform::Error;
using Found = platform::Result<std::optional<std::string>>;

std::string because(std::string_view problem, std::string_view setting) {
  return concat(problem, ": ", setting);
}

std::string unassigned(std::string_view member) {
  return concat(member, " holds a character Unicode ", platform::letterCaseUnicodeVersion(),
                " does not assign");
}

}  // namespace

platform::Status checkUsernameForSearch(std::string_view username,
                                        const config::SearchSettings& search) {
  if (!search.CaseInsensitive) return platform::success();
  // Comes before the lower-case test, which could let an unassigned character through because
  // goLower has no mapping for it.
  if (!platform::isAssignedText(username)) {
    return Error(because(unassigned("username"), kCaseInsensitiveOn));
  }
  // The name is refused, not lowered: "Ann" differs from its lowered form "ann" and fails.
  if (platform::goLower(username) != username) {
    return Error(because("username must be lowercase", kCaseInsensitiveOn));
  }
  return platform::success();
}

platform::Status checkEmailForSearch(std::string_view email, const config::SearchSettings& search) {
  if (!search.CaseInsensitive && !search.Email) return platform::success();
  if (platform::isAssignedText(email)) return platform::success();
  // With both settings on, the e-mail search is the one named.
  return Error(because(unassigned("email"), search.Email ? kEmailSearchOn : kCaseInsensitiveOn));
}

namespace {

// The reason when found holds true, none when it holds false.
Found conflictIf(platform::Result<bool> found, std::string_view problem, std::string_view setting) {
  // A failed lookup stays an error, so that no caller takes it for the absence of a conflict.
  if (!found) return found.error();
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(because(problem, setting));
}

Found findUsernameConflict(database::OtherUsers& others, std::string_view username,
                           const config::SearchSettings& search) {
  // The username is folded without lowering it first, which relies on checkUsernameForSearch
  // having passed: with this setting on it accepts lower-case names only.
  if (search.CaseInsensitive) {
    auto found = conflictIf(others.emailWithSearchKey(platform::foldKey(username), username),
                            "username is another user's email", kCaseInsensitiveOn);
    if (!found || *found) return found;
  }
  if (!search.Email) return std::optional<std::string>();
  return conflictIf(others.emailLoweredTo(username, username), "username is another user's email",
                    kEmailSearchOn);
}

Found findEmailConflict(database::OtherUsers& others, std::string_view username,
                        std::string_view email, const config::SearchSettings& search) {
  const std::string lowered = platform::goLower(email);
  const std::string key = platform::foldKey(lowered);
  if (search.Email) {
    auto found = conflictIf(others.emailWithSearchKey(key, username),
                            "email is already used by another user", kEmailSearchOn);
    if (!found || *found) return found;
    found = conflictIf(others.named(lowered, username), "email is another user's username",
                       kEmailSearchOn);
    if (!found || *found) return found;
  }
  if (!search.CaseInsensitive) return std::optional<std::string>();
  return conflictIf(others.usernameWithSearchKey(key, username), "email is another user's username",
                    kCaseInsensitiveOn);
}

}  // namespace

Found findSearchConflict(database::OtherUsers& others, const SearchCandidate& candidate,
                         const config::SearchSettings& search) {
  // An address change arrives with newUsername false and skips the username's rules.
  if (candidate.newUsername) {
    auto found = findUsernameConflict(others, candidate.username, search);
    if (!found || *found) return found;
  }
  if (!candidate.newEmail || candidate.email.empty()) return std::optional<std::string>();
  return findEmailConflict(others, candidate.username, candidate.email, search);
}

bool searchJoinsUsers(const config::SearchSettings& search) {
  return search.CaseInsensitive || search.Email;
}

std::vector<std::string> searchKeysOf(std::string_view username, std::string_view email) {
  // Lowers, then folds, as findEmailConflict does for its key; the two must stay alike or users
  // that conflict would get different keys.
  std::vector<std::string> keys{platform::foldKey(platform::goLower(username))};
  if (!email.empty()) keys.push_back(platform::foldKey(platform::goLower(email)));
  return keys;
}

}  // namespace quorvane::users
