#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authelia/program.hpp"
#include "config/users_file_settings.hpp"
#include "database/group_changes.hpp"
#include "database/handle.hpp"
#include "platform/result.hpp"
#include "smtp/client.hpp"
#include "sync/engine.hpp"
#include "users/new_user.hpp"
#include "users/user.hpp"
#include "users/user_update.hpp"

namespace quorvane::users {

// A user's new placeholder password, and the status of the mail that told them.
struct PasswordReset {
  std::string placeholderPassword;
  std::string status;  // "reset" or "reset (email failed)"
};

// A user after an update, and whether the update changed it.
struct UpdatedUser {
  User user;
  bool changed = false;
};

// The operations on users, one method each: every one checks the rules,
// writes the database in one transaction, records its audit row (a refusal
// too, under the actor) and asks for a sync when the table changed. The
// routes, the batches and the jobs go through it; nothing above it touches
// the users table or the sync engine.
//
// Errors keep their kind: invalid (a rule refused), notFound, conflict (a
// taken name, the last user), busy (the database is locked) or internal.
// Database failures read "Database error: <cause>", with the cause's kind.
// Built once, then only read, by any number of threads.
class UsersService {
 public:
  // program: Authelia's, which makes the placeholders. syncEngine, mail: none
  // in tests (no sync asked for; no mail sent). settings: Authelia's search
  // settings and extra attributes as its configuration has them now (none:
  // neither search setting, no extra attribute).
  UsersService(database::HandlePtr db, std::shared_ptr<const authelia::Program> program,
               std::shared_ptr<sync::Engine> syncEngine,
               std::shared_ptr<const smtp::Client> mail = nullptr,
               std::shared_ptr<config::UsersFileSettingsSource> settings = nullptr,
               std::int64_t usernameReuseDays = 0);

  // Authelia's settings now; one reading decides a whole batch.
  std::shared_ptr<const config::UsersFileSettings> settings() const;
  // How many users may be created at once: one run of Authelia's hash
  // command each.
  std::size_t parallelCreates() const;

  // Creates one user: the rules, the existence test, the placeholder and its
  // digest, the insert (with Authelia's search settings checked in its
  // transaction), the welcome mail and the sync request. The outcome's status
  // is the bulk answer's: "created", "created (email failed)", "validation
  // failed: ...", "user already exists", "database error: ...", "password
  // hash failed: ...", "database insert failed: ..." (the primary key decides
  // between two requests for one name at once: the second gets this, with the
  // constraint's text). Recorded in the audit trail under actor.
  UserOutcome create(const UserCreate& user, const config::UsersFileSettings& settings,
                     std::string_view actor) const;
  // The status each user of a batch would get, in list order ("would be
  // created" for those a real run would create), each decided after the ones
  // before it; nothing stored, hashed, mailed or recorded.
  std::vector<std::string> statusesIfCreated(const std::vector<UserCreate>& users) const;
  static constexpr std::string_view kWouldBeCreated = "would be created";

  // The day (YYYY-MM-DD, UTC) the username was last deleted, if it was: a
  // new user given it inherits what Authelia kept under it (its OpenID
  // Connect subject).
  platform::Result<std::optional<std::string>> deletedOn(std::string_view username) const;

  // Every user, or those the filter matches, ordered by username.
  platform::Result<UserRows> list(const UserFilter* filter = nullptr) const;
  // How many users the filter matches, its page aside.
  platform::Result<std::int64_t> count(const UserFilter& filter) const;
  // One user; "User not found" (notFound) when there is none. A database
  // failure is also logged.
  platform::Result<User> get(std::string_view username) const;
  // get's answer without waiting for anything (database::NeverWait), for the
  // server's I/O threads: none, and nothing logged, where get would report a
  // database error (a locked database among them), for get to decide then.
  std::optional<platform::Result<User>> getWithoutWaiting(std::string_view username) const;

  // Applies a change to a user. Refusals read as the PATCH route answers
  // them ("Invalid member "email": ..."). Attributes or a digest changed in
  // the users file since the last sync are older than the table's new ones:
  // the sync keeps these (sync/reconciliation.hpp).
  platform::Result<User> update(std::string_view username, const UserUpdate& update,
                                std::string_view actor) const;
  // The same, saying whether anything was written (an update that changes
  // nothing writes nothing).
  platform::Result<UpdatedUser> change(std::string_view username, const UserUpdate& update,
                                       std::string_view actor) const;
  // Gives the user a new placeholder password and mails it; a password
  // set in Authelia's portal since the last sync is older (the sync keeps
  // the new one).
  platform::Result<PasswordReset> resetPassword(std::string_view username,
                                                std::string_view actor) const;
  // Deletes a user, never the last one: Authelia does not start with an
  // empty users file (conflict).
  platform::Status remove(std::string_view username, std::string_view actor) const;

  // Every group with its members, in natural order.
  platform::Result<std::vector<Group>> groups() const;
  // One group; "Group not found" (notFound) when no user has it.
  platform::Result<Group> group(std::string_view name) const;
  // The groups the filter matches with their member counts, in the order of
  // groups(), and the page of them that limit and offset give; without the
  // members' names, so a page costs the memory of the groups alone.
  platform::Result<GroupSummaryPage> groupSummaries(const GroupFilter& filter) const;

  // The changes of a group on all its members at once (group_operations.cpp):
  // each writes every user it changes and their audit rows in one
  // transaction, and asks for one sync. "Group not found" (notFound) when no
  // user has the group.
  //
  // Renames the group where it stands in each member's list; a name another
  // user already has is a conflict unless merge (then the members of both
  // have the new name once). The renamed group.
  platform::Result<Group> renameGroup(std::string_view name, std::string_view newName, bool merge,
                                      std::string_view actor) const;
  // Takes the group from every member; how many users had it.
  platform::Result<std::size_t> deleteGroup(std::string_view name, std::string_view actor) const;
  // Adds the group to each named user that lacks it (the group may be new);
  // an unknown user (notFound, naming them) or one that would have too many
  // groups (invalid) changes no one. The group afterwards.
  platform::Result<Group> addGroupMembers(std::string_view name,
                                          const std::vector<std::string>& usernames,
                                          std::string_view actor) const;
  // Takes the group from one user: "User not found", or "User is not a member
  // of the group" (both notFound).
  platform::Status removeGroupMember(std::string_view name, std::string_view username,
                                     std::string_view actor) const;

  // The audit trail, newest first (database::listAudit).
  platform::Result<std::vector<AuditRecord>> auditTrail(const AuditQuery& query) const;
  // Records what an administrator did that concerns no one user (the first
  // read of a job's placeholder passwords).
  void recordEvent(std::string_view actor, std::string_view action, std::string_view detail) const;
  // Disables every enabled user whose expiry is at or before now, each in a
  // transaction of its own with its audit row under kExpiryActor; one sync
  // for them all. How many it disabled.
  platform::Result<std::size_t> disableExpired(std::time_t now) const;

  // What the last sync of the users file did and what still waits for it.
  platform::Result<sync::SyncStatus> syncStatus() const;

  // Records a refusal decided before the service was asked (a body that
  // could not be read), so that the audit trail shows every refused change.
  void recordRefusal(std::string_view actor, std::string_view action, std::string_view username,
                     const platform::Error& refusal) const;

 private:
  void requestSync() const;
  void rememberDeparture(std::string_view username, std::string_view actor) const;
  // Runs a change of many group lists, each changed user's audit row with
  // the groups it added and removed.
  platform::Result<database::GroupListOutcome> changeGroups(database::GroupListChange change) const;

  database::HandlePtr db_;
  std::shared_ptr<const authelia::Program> program_;
  std::shared_ptr<sync::Engine> syncEngine_;
  std::shared_ptr<const smtp::Client> mail_;
  std::shared_ptr<config::UsersFileSettingsSource> settings_;
  // QUORVANE_USERNAME_REUSE_DAYS (0: a re-used username is only noted).
  std::int64_t usernameReuseDays_ = 0;
};

// The refusals of an operation on one user: "User not found" (notFound) and
// "Username is required" (invalid).
platform::Error userNotFound();
platform::Error usernameRequired();

}  // namespace quorvane::users
