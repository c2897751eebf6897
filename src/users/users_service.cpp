#include "users/users_service.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "authelia/attributes_json.hpp"
#include "authelia/passwords.hpp"
#include "authelia/users_file.hpp"
#include "database/audit.hpp"
#include "database/departed_users.hpp"
#include "database/group_list.hpp"
#include "database/sync_logs.hpp"
#include "platform/letter_case.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"
#include "users/attribute_rules.hpp"
#include "users/audit_changes.hpp"
#include "users/dormant_accounts.hpp"
#include "users/expiry.hpp"
#include "users/pending_users.hpp"
#include "users/search_rules.hpp"
#include "users/user_rules.hpp"

namespace quorvane::users {
namespace {

using platform::concat;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

// A failure of the database, as the routes answer it.
Error databaseError(const Error& cause) { return platform::wrap("Database error", cause); }

// The status as the audit trail keeps it. The digest program's output, which
// a failed hashing quotes, may hold anything, the password it was given
// included: it stays out.
std::string_view auditDetail(std::string_view status) {
  constexpr std::string_view kHashFailed = "password hash failed";
  return status.starts_with(kHashFailed) ? kHashFailed : status;
}

std::string validationFailed(std::string_view reason) {
  return concat("validation failed: ", reason);
}

// The user's attributes as canonical JSON ("" when none), checked as
// Authelia checks them.
Result<std::string> requestedAttributes(const UserCreate& user,
                                        const config::ExtraAttributeDeclarations& extraAttributes) {
  if (user.AttributesTooLarge) {
    return Error(concat("attributes: more than ", kMaxAttributeValues,
                        " values, or more than the request's ", kMaxAttributeValuesPerRequest,
                        " in all"));
  }
  if (!user.Attributes) return std::string();
  auto attributes = readRequestAttributes(*user.Attributes, extraAttributes);
  if (!attributes) return attributes.error();
  return attributes->empty() ? std::string() : authelia::attributesToJson(*attributes);
}

// The checks that need no other user, Authelia's search settings among them:
// the status that refuses the user, or none and its attributes and expiry as
// stored.
std::optional<std::string> refusalOfUser(const UserCreate& user,
                                         const config::UsersFileSettings& settings,
                                         std::string& attributes, std::string& expiresAt) {
  if (auto valid = validateUserCreate(user); !valid) {
    return validationFailed(valid.error().message());
  }
  if (auto valid = checkUsernameForSearch(user.Username, settings.Search); !valid) {
    return validationFailed(valid.error().message());
  }
  if (auto valid = checkEmailForSearch(user.Email, settings.Search); !valid) {
    return validationFailed(valid.error().message());
  }
  auto read = requestedAttributes(user, settings.ExtraAttributes);
  if (!read) return validationFailed(read.error().message());
  attributes = std::move(*read);
  if (user.ExpiresAt) {
    auto expiry = readExpiry(*user.ExpiresAt, std::time(nullptr));
    if (!expiry) return validationFailed(concat("expires_at: ", expiry.error().message()));
    expiresAt = std::move(*expiry);
  }
  return std::nullopt;
}

// A conflict Authelia's search settings forbid with the other users.
Result<std::optional<std::string>> searchRefusal(database::OtherUsers& others,
                                                 const UserCreate& user,
                                                 const config::SearchSettings& search) {
  auto conflict = findSearchConflict(others, {user.Username, user.Email}, search);
  if (!conflict) return conflict.error();
  if (*conflict) return std::optional<std::string>(validationFailed(**conflict));
  return std::optional<std::string>();
}

// The checks against the other users: "user already exists", or a conflict
// Authelia's search settings forbid.
Result<std::optional<std::string>> refusalAmongOthers(database::OtherUsers& others,
                                                      const UserCreate& user,
                                                      const config::SearchSettings& search) {
  auto exists = others.named(user.Username, "");
  if (!exists) return exists.error();
  if (*exists) return std::optional<std::string>(kUserExists);
  return searchRefusal(others, user, search);
}

// "changed: display_name, groups" for the audit trail.
std::string changedMembers(const UpdateChanges& changes) {
  std::string text = "changed: ";
  for (std::size_t i = 0; i < changes.members.size(); ++i) {
    if (i > 0) text += ", ";
    text += changes.members[i];
  }
  return text;
}

// A changed e-mail address under Authelia's search settings: the refusal that
// names the member and the rule, none when the address may be written. An
// unchanged address adds no conflict, whatever the table already holds.
Result<std::optional<std::string>> emailRefusal(database::OtherUsers& others,
                                                std::string_view username,
                                                const database::EditableUser& stored,
                                                const database::EditableUser& edited,
                                                const config::SearchSettings& search) {
  using Refusal = std::optional<std::string>;
  if (edited.email == stored.email) return Refusal();
  const auto named = [](std::string_view reason) {
    return Refusal(concat("Invalid member \"email\": ", reason));
  };
  if (auto valid = checkEmailForSearch(edited.email, search); !valid) {
    return named(valid.error().message());
  }
  auto conflict = findSearchConflict(others, {username, edited.email, false, true}, search);
  if (!conflict) return conflict.error();
  if (*conflict) return named(**conflict);
  return Refusal();
}

// Groups and their members in the natural order the users file lists
// usernames in; a member is listed once however often its list names the group.
void sortNaturally(std::vector<std::string>& names) {
  // A stable merge sort never reads outside the range, whatever the comparison answers.
  std::stable_sort(names.begin(), names.end(), authelia::naturalLess);
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// A username deleted before: the note the log and the audit trail keep when
// it is given again, and the refusal while QUORVANE_USERNAME_REUSE_DAYS
// protects it. Authelia keys its OpenID Connect subjects (and anything else
// its program cannot remove) by username: the new user inherits them.
struct ReuseCheck {
  std::string note;                    // empty: the name was not deleted before
  std::optional<std::string> refusal;  // the status that refuses the creation
};

Result<ReuseCheck> checkReuse(database::Handle& db, const UserCreate& user,
                              std::int64_t protectedDays) {
  auto deletion = database::findDeletion(db, user.Username);
  if (!deletion) return deletion.error();
  ReuseCheck check;
  if (!*deletion) return check;
  const std::string date = (*deletion)->deletedAt.substr(0, 10);
  check.note =
      concat("username was deleted on ", date, "; its OpenID Connect subject will be reused");
  if (protectedDays > 0 && (*deletion)->secondsAgo < protectedDays * 86400 && !user.Reuse) {
    check.refusal = concat("username recently deleted: it was deleted on ", date,
                           "; its OpenID Connect subject would be reused (send \"reuse\": true "
                           "to re-use it)");
  }
  return check;
}

// An empty users file stops Authelia (it refuses "users: {}"), so the last
// user stays.
constexpr std::string_view kLastUserMessage =
    "Cannot delete the last user: Authelia does not start with an empty users file";

}  // namespace

Error userNotFound() { return Error("User not found", ErrorKind::notFound); }

Error usernameRequired() { return Error("Username is required", ErrorKind::invalid); }

UsersService::UsersService(database::HandlePtr db, std::shared_ptr<const authelia::Program> program,
                           std::shared_ptr<sync::Engine> syncEngine,
                           std::shared_ptr<const smtp::Client> mail,
                           std::shared_ptr<config::UsersFileSettingsSource> settings,
                           std::int64_t usernameReuseDays)
    : db_(std::move(db)),
      program_(std::move(program)),
      syncEngine_(std::move(syncEngine)),
      mail_(std::move(mail)),
      settings_(settings != nullptr ? std::move(settings)
                                    : std::make_shared<config::UsersFileSettingsSource>(
                                          config::UsersFileSettings{})),
      usernameReuseDays_(usernameReuseDays) {}

std::shared_ptr<const config::UsersFileSettings> UsersService::settings() const {
  return settings_->current();
}

std::size_t UsersService::parallelCreates() const { return program_->hashSlots().limit(); }

// What Authelia keeps about the user (second factors, bans) is removed once
// the users file no longer lists them (the sync engine runs the clean-up
// after the sync that writes the deletion), and the name is remembered.
void UsersService::rememberDeparture(std::string_view username, std::string_view actor) const {
  auto logId = database::lastSyncLogId(*db_);
  if (!logId) {
    platform::log(concat("Delete: the clean-up of ", platform::quoted(username),
                         " could not be queued: ", logId.error().message()));
    return;
  }
  if (auto recorded = database::recordDeparture(*db_, username, actor, *logId); !recorded) {
    platform::log(concat("Delete: the clean-up of ", platform::quoted(username),
                         " could not be queued: ", recorded.error().message()));
  }
}

void UsersService::requestSync() const {
  if (syncEngine_) syncEngine_->TriggerSync();
}

void UsersService::recordRefusal(std::string_view actor, std::string_view action,
                                 std::string_view username, const Error& refusal) const {
  database::recordAudit(*db_, {actor, action, username, false, refusal.message()});
}

UserOutcome UsersService::create(const UserCreate& user, const config::UsersFileSettings& settings,
                                 std::string_view actor) const {
  UserOutcome outcome;
  std::string reuseNote;
  const auto refuse = [&outcome](std::string status, ErrorKind kind) {
    outcome.kind = kind;
    return status;
  };
  const auto failed = [&refuse](std::string_view what, const Error& cause) {
    return refuse(concat(what, cause.message()), cause.kind());
  };
  const auto decide = [&]() -> std::string {
    std::string attributes;
    std::string expiresAt;
    if (auto refused = refusalOfUser(user, settings, attributes, expiresAt)) {
      return refuse(*refused, ErrorKind::invalid);
    }
    {
      // Asked before the digest is made, so that a refused user costs no hash run.
      auto others = database::UsersLookup::open(*db_);
      if (!others) return failed("database error: ", others.error());
      auto refused = refusalAmongOthers(*others, user, settings.Search);
      if (!refused) return failed("database error: ", refused.error());
      if (*refused) {
        return refuse(**refused,
                      **refused == kUserExists ? ErrorKind::conflict : ErrorKind::invalid);
      }
    }
    auto reuse = checkReuse(*db_, user, usernameReuseDays_);
    if (!reuse) return failed("database error: ", reuse.error());
    if (reuse->refusal) return refuse(*reuse->refusal, ErrorKind::conflict);
    reuseNote = std::move(reuse->note);

    auto placeholder = authelia::makePlaceholder(*program_);
    if (!placeholder) return failed("password hash failed: ", placeholder.error());

    const std::string groups = database::writeGroupList(user.Groups.list());
    // The search settings are asked again in the insert's transaction:
    // another request may have written a user in between. The name itself
    // is the primary key's to decide: the loser of a race gets the
    // constraint's text and the conflict kind.
    auto inserted =
        database::insertUser(*db_,
                             {user.Username, user.DisplayName, user.Email, placeholder->digest,
                              groups, false, attributes, expiresAt},
                             [&](database::UsersLookup& others) {
                               return searchRefusal(others, user, settings.Search);
                             });
    if (!inserted) return failed("database insert failed: ", inserted.error());
    if (*inserted) return refuse(**inserted, ErrorKind::invalid);

    std::string status = "created";
    if (mail_) {
      if (auto sent = mail_->SendWelcomeEmail(user.Email, user.Username, placeholder->password);
          !sent) {
        platform::log(
            concat("Failed to send welcome email to ", user.Email, ": ", sent.error().message()));
        status = "created (email failed)";
      } else {
        platform::log(concat("Welcome email sent to ", user.Email));
      }
    }
    // Each created user asks for a sync, as the engine merges the requests:
    // the welcome mail sends the user to the portal while a long batch still
    // runs, and the users file must know them by then.
    requestSync();
    outcome.placeholderPassword = std::move(placeholder->password);
    return status;
  };
  outcome.status = decide();
  database::recordAudit(
      *db_, {actor, "create", user.Username, outcome.created(), auditDetail(outcome.status)});
  if (outcome.created() && !reuseNote.empty()) {
    platform::log(concat("Created user ", platform::quoted(user.Username), ": ", reuseNote));
    database::recordAudit(*db_, {actor, "username-reuse", user.Username, true, reuseNote});
  }
  return outcome;
}

std::vector<std::string> UsersService::statusesIfCreated(
    const std::vector<UserCreate>& users) const {
  const auto current = settings();
  std::vector<std::string> statuses;
  statuses.reserve(users.size());
  auto stored = database::UsersLookup::open(*db_);
  if (!stored) {
    statuses.assign(users.size(), concat("database error: ", stored.error().message()));
    return statuses;
  }
  PendingUsers others(*stored);
  for (const auto& user : users) {
    std::string attributes;
    std::string expiresAt;
    std::optional<std::string> refused = refusalOfUser(user, *current, attributes, expiresAt);
    if (!refused) {
      auto found = refusalAmongOthers(others, user, current->Search);
      refused = found ? *found : concat("database error: ", found.error().message());
    }
    if (!refused) {
      auto reuse = checkReuse(*db_, user, usernameReuseDays_);
      refused = reuse ? reuse->refusal
                      : std::optional(concat("database error: ", reuse.error().message()));
    }
    if (!refused) others.add(user.Username, user.Email);
    statuses.push_back(refused.value_or(std::string(kWouldBeCreated)));
  }
  return statuses;
}

Result<std::optional<std::string>> UsersService::deletedOn(std::string_view username) const {
  auto deletion = database::findDeletion(*db_, username);
  if (!deletion) return databaseError(deletion.error());
  if (!*deletion) return std::optional<std::string>();
  return std::optional<std::string>((*deletion)->deletedAt.substr(0, 10));
}

Result<UserRows> UsersService::list(const UserFilter* filter) const {
  if (filter == nullptr) {
    auto rows = database::listUsers(*db_);
    if (!rows) return databaseError(rows.error());
    return rows;
  }
  auto resolved = withRecentSignIns(*filter, settings_->current()->Storage);
  if (!resolved) return resolved.error();
  auto rows = database::findUsers(*db_, *resolved);
  if (!rows) return databaseError(rows.error());
  return rows;
}

Result<std::int64_t> UsersService::count(const UserFilter& filter) const {
  auto resolved = withRecentSignIns(filter, settings_->current()->Storage);
  if (!resolved) return resolved.error();
  auto total = database::countUsers(*db_, *resolved);
  if (!total) return databaseError(total.error());
  return total;
}

Result<User> UsersService::get(std::string_view username) const {
  if (username.empty()) return usernameRequired();
  auto found = database::findUser(*db_, username);
  if (!found) {
    platform::log(concat("[ERROR] handleGet: database error for username='", username,
                         "': ", found.error().message()));
    return databaseError(found.error());
  }
  if (!*found) return userNotFound();
  return std::move(**found);
}

std::optional<Result<User>> UsersService::getWithoutWaiting(std::string_view username) const {
  if (username.empty()) return Result<User>(usernameRequired());
  const database::NeverWait neverWait;
  auto found = database::findUser(*db_, username);
  if (!found) return std::nullopt;
  if (!*found) return Result<User>(userNotFound());
  return Result<User>(std::move(**found));
}

Result<User> UsersService::update(std::string_view username, const UserUpdate& update,
                                  std::string_view actor) const {
  auto changed = change(username, update, actor);
  if (!changed) return changed.error();
  return std::move(changed->user);
}

Result<UpdatedUser> UsersService::change(std::string_view username, const UserUpdate& update,
                                         std::string_view actor) const {
  const auto refuse = [&](const Error& refusal) -> Result<UpdatedUser> {
    recordRefusal(actor, "update", username, refusal);
    return refusal;
  };
  if (username.empty()) return refuse(usernameRequired());
  const auto current = settings();

  std::optional<Error> refusal;
  UpdateChanges changes;
  database::EditableUser before;
  database::EditableUser after;
  auto edited = database::editUser(
      *db_, username,
      [&](database::EditableUser& fields) {
        before = fields;
        auto applied = applyUserUpdate(update, fields);
        if (!applied) {
          refusal = applied.error();
          return false;
        }
        changes = std::move(*applied);
        after = fields;
        return changes.any();
      },
      [&](database::UsersLookup& others, const database::EditableUser& stored,
          const database::EditableUser& edited) {
        return emailRefusal(others, username, stored, edited, current->Search);
      });
  if (!edited) return refuse(databaseError(edited.error()));
  if (!*edited) return refuse(userNotFound());
  if ((*edited)->refusal) refusal = Error(*(*edited)->refusal);
  if (refusal) return refuse(Error(refusal->message(), ErrorKind::invalid));
  // An update that changes nothing writes nothing and needs no sync.
  if ((*edited)->written) {
    if (!changes.members.empty()) {
      database::recordAudit(*db_, {actor, "update", username, true, changedMembers(changes),
                                   fieldChanges(before, after)});
    }
    if (changes.disabled) {
      database::recordAudit(*db_, {actor, *changes.disabled ? "disable" : "enable", username, true,
                                   "", disabledChanges(before.disabled, after.disabled)});
    }
    requestSync();
  }
  return UpdatedUser{std::move((*edited)->user), (*edited)->written};
}

Result<PasswordReset> UsersService::resetPassword(std::string_view username,
                                                  std::string_view actor) const {
  const auto refuse = [&](const Error& refusal) -> Result<PasswordReset> {
    recordRefusal(actor, "password-reset", username, refusal);
    return refusal;
  };
  if (username.empty()) return refuse(usernameRequired());
  auto found = database::findUser(*db_, username);
  if (!found) return refuse(databaseError(found.error()));
  if (!*found) return refuse(userNotFound());

  auto placeholder = authelia::makePlaceholder(*program_);
  if (!placeholder) {
    return refuse(platform::wrap("Password hash failed", placeholder.error()));
  }
  auto replaced = database::replacePasswordHash(*db_, username, placeholder->digest);
  if (!replaced) return refuse(databaseError(replaced.error()));
  if (!*replaced) return refuse(userNotFound());
  requestSync();

  PasswordReset reset{std::move(placeholder->password), "reset"};
  if (mail_) {
    const std::string& email = (*found)->email;
    if (auto sent = mail_->sendPasswordResetEmail(email, std::string(username)); !sent) {
      platform::log(
          concat("Failed to send password reset email to ", email, ": ", sent.error().message()));
      reset.status = "reset (email failed)";
    } else {
      platform::log(concat("Password reset email sent to ", email));
    }
  }
  database::recordAudit(*db_, {actor, "password-reset", username, true, reset.status});
  return reset;
}

platform::Status UsersService::remove(std::string_view username, std::string_view actor) const {
  const auto refuse = [&](const Error& refusal) -> platform::Status {
    recordRefusal(actor, "delete", username, refusal);
    return refusal;
  };
  if (username.empty()) return refuse(usernameRequired());
  auto deleted = database::deleteUnlessLast(*db_, username);
  if (!deleted) return refuse(databaseError(deleted.error()));
  if (*deleted == database::Deletion::notFound) return refuse(userNotFound());
  if (*deleted == database::Deletion::lastUser) {
    return refuse(Error(std::string(kLastUserMessage), ErrorKind::conflict));
  }
  database::recordAudit(*db_, {actor, "delete", username, true, ""});
  rememberDeparture(username, actor);
  requestSync();
  return platform::success();
}

Result<std::vector<Group>> UsersService::groups() const {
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
  if (!visited) return databaseError(visited.error());

  std::vector<Group> groups;
  groups.reserve(members.size());
  for (auto& [name, users] : members) {
    sortNaturally(users);
    groups.push_back({name, std::move(users)});
  }
  // Names that differ compare apart; the natural order of groups is that of their names.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return authelia::naturalLess(a.name, b.name);
  });
  return groups;
}

Result<GroupSummaryPage> UsersService::groupSummaries(const GroupFilter& filter) const {
  std::map<std::string, std::size_t, std::less<>> counts;
  std::vector<std::string_view> ofUser;
  auto visited = database::visitUserGroups(
      *db_, [&counts, &ofUser](std::string_view, std::string_view groups) {
        // A user counts once in a group their list names twice, as groups() lists them.
        ofUser = database::readGroupListViews(groups);
        std::sort(ofUser.begin(), ofUser.end());
        ofUser.erase(std::unique(ofUser.begin(), ofUser.end()), ofUser.end());
        for (const auto group : ofUser) {
          auto found = counts.find(group);
          if (found == counts.end()) found = counts.emplace(group, 0).first;
          ++found->second;
        }
      });
  if (!visited) return databaseError(visited.error());

  const std::string needle = filter.text ? platform::searchFold(*filter.text) : std::string();
  std::vector<GroupSummary> matching;
  for (auto& [name, members] : counts) {
    if (!needle.empty() && platform::searchFold(name).find(needle) == std::string::npos) continue;
    matching.push_back({name, members});
  }
  std::stable_sort(matching.begin(), matching.end(),
                   [](const GroupSummary& a, const GroupSummary& b) {
                     return authelia::naturalLess(a.name, b.name);
                   });
  GroupSummaryPage page;
  page.total = matching.size();
  const auto first = static_cast<std::size_t>(std::max<std::int64_t>(filter.offset, 0));
  if (first < matching.size()) {
    const std::size_t available = matching.size() - first;
    const std::size_t taken =
        filter.limit ? std::min(available, static_cast<std::size_t>(*filter.limit)) : available;
    page.groups.assign(
        std::make_move_iterator(matching.begin() + static_cast<std::ptrdiff_t>(first)),
        std::make_move_iterator(matching.begin() + static_cast<std::ptrdiff_t>(first + taken)));
  }
  return page;
}

Result<Group> UsersService::group(std::string_view name) const {
  auto members = database::groupMembers(*db_, name);
  if (!members) return databaseError(members.error());
  if (members->empty()) return Error("Group not found", ErrorKind::notFound);
  sortNaturally(*members);
  return Group{std::string(name), std::move(*members)};
}

Result<std::vector<AuditRecord>> UsersService::auditTrail(const AuditQuery& query) const {
  auto records = database::listAudit(*db_, query);
  if (!records) return databaseError(records.error());
  return records;
}

Result<std::size_t> UsersService::disableExpired(std::time_t now) const {
  const std::string moment = platform::sqliteUtcText(now);
  auto due = database::usersDueToExpire(*db_, moment);
  if (!due) return databaseError(due.error());
  std::size_t disabled = 0;
  for (const auto& username : *due) {
    std::string expiredAt;
    // Decided again in the edit's transaction: an administrator may have
    // enabled the user (which clears the expiry) or moved it since the lookup.
    auto edited = database::editUser(*db_, username, [&](database::EditableUser& fields) {
      if (fields.disabled || fields.expiresAt.empty() || fields.expiresAt > moment) return false;
      expiredAt = fields.expiresAt;
      fields.disabled = true;
      return true;
    });
    if (!edited) return databaseError(edited.error());
    if (!*edited || !(*edited)->written) continue;
    database::recordAudit(*db_, {kExpiryActor, "disable", username, true,
                                 concat("expired at ", platform::sqliteTimeToRfc3339(expiredAt)),
                                 disabledChanges(false, true)});
    ++disabled;
  }
  if (disabled > 0) requestSync();
  return disabled;
}

void UsersService::recordEvent(std::string_view actor, std::string_view action,
                               std::string_view detail) const {
  database::recordAudit(*db_, {actor, action, "", true, detail});
}

Result<sync::SyncStatus> UsersService::syncStatus() const {
  if (!syncEngine_) return Error("no sync engine");
  auto status = syncEngine_->status();
  if (!status) return databaseError(status.error());
  return status;
}

}  // namespace quorvane::users
