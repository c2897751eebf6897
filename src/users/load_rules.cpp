#include "users/load_rules.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "authelia/attributes_json.hpp"
#include "database/users.hpp"
#include "platform/letter_case.hpp"
#include "platform/text.hpp"
#include "users/digest_form.hpp"
#include "users/locale_rule.hpp"
#include "users/profile_url.hpp"
#include "users/search_rules.hpp"

namespace quorvane::users {
namespace {

using authelia::AttributeText;
using authelia::ExtraScalar;
using config::ExtraAttributeDeclaration;
using platform::concat;
using Reason = std::optional<std::string>;

// The variant's alternative must match exactly, so the integer 1 does not pass as a boolean.
// String leaves the switch and is tested by the last return.
bool hasType(const ExtraScalar& value, ExtraAttributeDeclaration::ValueType type) {
  switch (type) {
    case ExtraAttributeDeclaration::ValueType::Integer:
      return std::holds_alternative<std::int64_t>(value);
    case ExtraAttributeDeclaration::ValueType::Boolean:
      return std::holds_alternative<bool>(value);
    case ExtraAttributeDeclaration::ValueType::String:
      break;
  }
  return std::holds_alternative<std::string>(value);
}

// ValidateExtra: declared, and of the declared kind. Authelia lets an item of
// a multi-valued attribute through whatever its scalar type.
Reason extraReason(const authelia::ExtraAttribute& extra,
                   const config::ExtraAttributeDeclarations& declared) {
  const auto declaration =
      std::find_if(declared.begin(), declared.end(),
                   [&](const ExtraAttributeDeclaration& d) { return d.Name == extra.name; });
  if (declaration == declared.end()) {
    return concat("attributes.extra: ", platform::quoted(extra.name),
                  " is not declared in authentication_backend.file.extra_attributes");
  }
  const std::string where = concat("attributes.extra.", extra.name);
  if (declaration->MultiValued != extra.value.multiValued) {
    return concat(where, declaration->MultiValued ? ": is one value but declared multi_valued"
                                                  : ": is a list but not declared multi_valued");
  }
  if (!extra.value.multiValued && !hasType(extra.value.items.front(), declaration->Type)) {
    return concat(where, ": is not of the declared value_type ",
                  config::valueTypeName(declaration->Type));
  }
  return std::nullopt;
}

// ToDatabaseUserDetailsModel and ValidateExtra for one user.
Reason ownReason(const authelia::UserView& user, const config::UsersFileSettings& settings) {
  // The first failing test gives the reason, so an empty password is reported as empty and not as
  // a malformed digest.
  if (user.password.empty()) return "password is empty";
  if (user.displayName.empty()) return "displayname is empty";
  if (auto problem = digestProblem(user.password)) return concat("password: ", *problem);
  // A null pointer means the user has no attributes; the tests below all dereference it.
  if (user.attributes == nullptr) return std::nullopt;
  for (const auto field :
       {AttributeText::kWebsite, AttributeText::kProfile, AttributeText::kPicture}) {
    const std::string_view url = user.attributes->text(field);
    if (url.empty()) continue;
    if (auto problem = profileUrlProblem(url)) {
      return concat("attributes.", authelia::keyOf(field), ": ", *problem);
    }
  }
  const std::string_view locale = user.attributes->text(AttributeText::kLocale);
  if (!locale.empty() && !isKnownLocale(locale)) {
    return concat("attributes.locale: ", platform::quoted(locale),
                  " is not a language tag Authelia knows");
  }
  for (const auto& extra : user.attributes->extra()) {
    if (auto reason = extraReason(extra, settings.ExtraAttributes)) return reason;
  }
  return std::nullopt;
}

// The e-mail keys of all searched users and their names, as the search
// settings compare them.
struct SearchIndex {
  std::unordered_map<std::string, std::size_t> emailKeys;  // foldKey(goLower(email)): how many
  // These are views into the users given to the constructor, which must outlive the index and stay
  // unchanged while it is in use.
  std::unordered_set<std::string_view> usernames;

  template <typename Users>
  explicit SearchIndex(const Users& users) {
    // Users already refused for their own fields are counted as well, so a user that shares an
    // address with one of them is still reported.
    for (const auto& user : users) {
      usernames.insert(user.username);
      // Users without an address are left out, or they would all seem to share the empty one.
      if (!user.email.empty()) ++emailKeys[platform::foldKey(platform::goLower(user.email))];
    }
  }
  // How many users other than one whose own address has this key have it.
  std::size_t othersWithEmailKey(const std::string& key, bool ownHasIt) const {
    const auto found = emailKeys.find(key);
    const std::size_t all = found == emailKeys.end() ? 0 : found->second;
    // ownHasIt may be true only when the user's own address was counted under this key, otherwise
    // 0 - 1 wraps around. Two users sharing a key give 2 - 1 = 1, a user alone with it gives 0.
    return ownHasIt ? all - 1 : all;
  }
};

// LoadAliases for one user.
Reason searchReason(std::string_view username, std::string_view email, const SearchIndex& index,
                    const config::SearchSettings& search) {
  // Despite its name, problem tests true when the check passed; the refusal is in its error().
  if (auto problem = checkEmailForSearch(email, search); !problem) {
    return problem.error().message();
  }
  const std::string emailKey =
      email.empty() ? std::string() : platform::foldKey(platform::goLower(email));
  if (search.Email && !email.empty()) {
    if (index.othersWithEmailKey(emailKey, true) > 0) {
      return concat("email is already used by another user: ", kEmailSearchOn);
    }
    const std::string lowered = platform::goLower(email);
    // A user may have its own address as its username, hence the first test. The lookup compares
    // the lowered address with usernames exactly as written.
    if (lowered != username && index.usernames.contains(lowered)) {
      return concat("email is another user's username: ", kEmailSearchOn);
    }
  }
  if (!search.CaseInsensitive) return std::nullopt;
  if (auto problem = checkUsernameForSearch(username, search); !problem) {
    return problem.error().message();
  }
  const std::string usernameKey = platform::foldKey(username);
  // When the username is also the user's own address, that one entry is taken off: a count of 1
  // becomes 0 and the user passes.
  if (index.othersWithEmailKey(usernameKey, usernameKey == emailKey) > 0) {
    return concat("username is another user's email: ", kCaseInsensitiveOn);
  }
  return std::nullopt;
}

}  // namespace

LoadAudit::LoadAudit(config::UsersFileSettings settings) : settings_(std::move(settings)) {}

void LoadAudit::add(const authelia::UserView& user) {
  ++users_;
  Reason reason = ownReason(user, settings_);
  if (reason) refused_.push_back({std::string(user.username), std::move(*reason)});
  if (settings_.Search.CaseInsensitive || settings_.Search.Email) {
    // Only the string inside reason was moved out above; the optional itself still holds a value,
    // so has_value() still tells whether the user was refused. The name and address are copied
    // because the view may point at data that ends with the caller's callback.
    searched_.push_back({std::string(user.username), std::string(user.email), reason.has_value()});
  }
}

std::vector<RefusedUser> LoadAudit::finish() {
  // The empty username marks a refusal of the whole file and not of one user.
  if (users_ == 0) return {{"", "the users file holds no user: Authelia refuses it"}};
  if (!searched_.empty()) {
    const SearchIndex index(searched_);
    for (const auto& user : searched_) {
      // Skipping these keeps each user to a single reason.
      if (user.refused) continue;
      if (auto reason = searchReason(user.username, user.email, index, settings_.Search)) {
        refused_.push_back({user.username, std::move(*reason)});
      }
    }
  }
  return std::move(refused_);
}

std::vector<RefusedUser> findLoadRefusals(const std::vector<authelia::UserView>& users,
                                          const config::UsersFileSettings& settings) {
  LoadAudit audit(settings);
  for (const auto& user : users) audit.add(user);
  return audit.finish();
}

platform::Result<std::vector<RefusedUser>> findTableRefusals(
    database::Handle& db, const config::UsersFileSettings& settings) {
  LoadAudit audit(settings);
  // The callback returns nothing, so it records a failure here for the code after the visit. If
  // several rows are unreadable, the last one is reported.
  std::optional<std::string> unreadable;
  auto visited = database::visitUsersForFile(db, [&](const database::UserFields& fields) {
    authelia::UserAttributes attributes;
    if (!fields.attributes.empty()) {
      auto parsed = authelia::attributesFromJson(fields.attributes);
      if (!parsed) {
        unreadable = concat("the attributes of ", platform::quoted(fields.username), ": ",
                            parsed.error().message());
        return;
      }
      attributes = std::move(*parsed);
    }
    // The view points at the row's fields and at the local attributes, both valid only during this
    // callback. Empty attributes go in as null, which takes the early return in ownReason.
    audit.add({fields.username,
               fields.displayName,
               fields.passwordHash,
               fields.email,
               {},
               fields.disabled,
               attributes.empty() ? nullptr : &attributes});
  });
  // Either failure drops the refusals found so far, so a partial list is not mistaken for a full
  // one.
  if (!visited) return visited.error();
  if (unreadable) return platform::Error(*unreadable);
  return audit.finish();
}

}  // namespace quorvane::users
