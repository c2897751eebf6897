/*
 * Shows, resets and cleans up what Authelia stores about users. state() prefers the local SQLite
 * file and falls back to Authelia's program, which lists only security keys and bans, so the other
 * parts stay unknown. Changes go through the program alone. reset() and unlock() require the user
 * to be in the table and audit refusals as well as successes, while runCleanups() works through
 * the queue of deleted users and must be called again for entries that had to wait.
 */
#include "users/second_factors.hpp"

#include "authelia/storage_commands.hpp"
#include "database/audit.hpp"
#include "database/authelia_storage.hpp"
#include "database/departed_users.hpp"
#include "database/users.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "users/users_service.hpp"

namespace quorvane::users {
namespace {

using platform::concat;
using platform::Error;
using platform::ErrorKind;
using platform::Result;

// The actor of the clean-ups the service runs itself.
constexpr std::string_view kCleanupActor = "quorvane";

// Why the clean-ups wait while Authelia's configuration names no storage.
constexpr std::string_view kNoStorage =
    "Authelia's configuration names no storage (storage.local, storage.postgres or "
    "storage.mysql): the clean-up waits for one";

constexpr std::string_view kBansUnavailable =
    "Lock-outs are unavailable: Authelia before 4.39 has no bans commands";

// The end of a ban as Authelia's "bans user list" prints it: "never", or
// "2006-01-02 15:04:05" in Authelia's local time, kept as printed (the
// program does not say which zone that is).
std::optional<std::string> banEnd(std::string_view expires) {
  // Both forms become none, which LockOut::until reads as a ban that lasts until it is revoked.
  if (expires == "never" || expires.empty()) return std::nullopt;
  return std::string(expires);
}

void fillFromStorage(const database::StoredSecondFactors& stored, SecondFactorState& state) {
  state.totpConfigured = stored.totpSince.has_value();
  state.totpSince = stored.totpSince;
  std::vector<SecurityKeyState> keys;
  for (const auto& key : stored.securityKeys) {
    // An empty last use becomes none, as SecurityKeyState expects for a key never used.
    keys.push_back({key.description, key.createdAt,
                    key.lastUsedAt.empty() ? std::nullopt : std::optional(key.lastUsedAt)});
  }
  state.securityKeys = std::move(keys);
  state.lastSignIn = stored.lastSignIn;
  // Asked before the ban itself: a missing ban means "none" only when the storage could tell about
  // bans at all.
  if (!stored.bansKnown) {
    state.lockOutState = "unavailable";
  } else if (stored.ban) {
    state.lockOutState = "locked";
    state.lockOut =
        LockOut{stored.ban->expires.empty() ? std::nullopt : std::optional(stored.ban->expires),
                stored.ban->reason, stored.ban->source};
  } else {
    state.lockOutState = "none";
  }
}

}  // namespace

SecondFactors::SecondFactors(database::HandlePtr db,
                             std::shared_ptr<const authelia::Program> program,
                             std::shared_ptr<config::UsersFileSettingsSource> settings,
                             std::string configPath)
    : db_(std::move(db)),
      program_(std::move(program)),
      settings_(std::move(settings)),
      configPath_(std::move(configPath)) {}

// Fails only for an empty name, a database error or a user not in the table. Trouble with
// Authelia's storage or program is logged and leaves the parts concerned unknown, so the caller
// still gets the rest.
Result<SecondFactorState> SecondFactors::state(std::string_view username) const {
  if (username.empty()) return usernameRequired();
  auto found = database::findUser(*db_, username);
  if (!found) return platform::wrap("Database error", found.error());
  if (!*found) return userNotFound();

  // Taken as a copy, because the settings snapshot that current() returns may be gone once this
  // statement ends.
  const auto storage = settings_->current()->Storage;
  SecondFactorState state;
  state.storage = std::string(config::storageKindName(storage.Type));
  bool fromFile = false;
  if (storage.Type == config::StorageSettings::Kind::local && !storage.LocalPath.empty()) {
    // An error is logged and an empty result is not, but both leave fromFile false, so the program
    // is asked next.
    auto stored = database::readStoredSecondFactors(storage.LocalPath, username);
    if (!stored) {
      platform::log(
          concat("Second factors of ", platform::quoted(username), ": ", stored.error().message()));
    } else if (*stored) {
      fillFromStorage(**stored, state);
      fromFile = true;
    }
  }
  if (fromFile) return state;

  // What the program can list: the security keys and the bans.
  const authelia::StorageCommands commands(*program_, configPath_);
  // On failure securityKeys stays unset, which means unknown; an empty list would claim that the
  // user has no keys.
  if (auto keys = commands.listWebAuthn(username); keys) {
    std::vector<SecurityKeyState> listed;
    // The program's listing is used for the description alone, so creation and last use are left
    // as none.
    for (auto& key : *keys) listed.push_back({std::move(key.description), {}, {}});
    state.securityKeys = std::move(listed);
  } else {
    platform::log(
        concat("Second factors of ", platform::quoted(username), ": ", keys.error().message()));
  }
  // Three outcomes: an error leaves the state at its default "unknown", an empty optional means
  // the program has no bans commands, and a list, even an empty one, settles the question.
  if (auto bans = commands.listUserBans(); !bans) {
    platform::log(concat("Bans of ", platform::quoted(username), ": ", bans.error().message()));
  } else if (!*bans) {
    state.lockOutState = "unavailable";
  } else {
    state.lockOutState = "none";
    // The listing covers other users too, hence the filter. When the user has several bans, the
    // last one listed is reported.
    for (const auto& ban : **bans) {
      if (ban.username != username) continue;
      state.lockOutState = "locked";
      state.lockOut = LockOut{banEnd(ban.expires), ban.reason, ban.source};
    }
  }
  return state;
}

// Removes TOTP first, then the keys. These are separate commands, and nothing restores the TOTP
// configuration when a later one fails, so the refusals from there on carry the text in before.
Result<SecondFactorReset> SecondFactors::reset(std::string_view username,
                                               std::string_view actor) const {
  // Refusals go through here so that each leaves a failed entry in the audit trail before it is
  // returned.
  const auto refuse = [&](const Error& refusal) -> Result<SecondFactorReset> {
    database::recordAudit(*db_,
                          {actor, "second-factors-reset", username, false, refusal.message()});
    return refusal;
  };
  if (username.empty()) return refuse(usernameRequired());
  auto found = database::findUser(*db_, username);
  if (!found) return refuse(platform::wrap("Database error", found.error()));
  if (!*found) return refuse(userNotFound());

  const authelia::StorageCommands commands(*program_, configPath_);
  SecondFactorReset done;
  auto totp = commands.deleteTotp(username);
  if (!totp) return refuse(platform::wrap("Resetting second factors", totp.error()));
  // False means there was no TOTP configuration to remove, which is not a failure.
  done.totpRemoved = *totp;
  const std::string_view before =
      done.totpRemoved ? " (the TOTP configuration was removed)" : " (nothing was removed)";
  // Listed before the deletion because the number reported is taken from this list; with no keys
  // the delete command is not run.
  auto keys = commands.listWebAuthn(username);
  if (!keys) {
    return refuse(Error(concat("Resetting second factors: ", keys.error().message(), before)));
  }
  if (!keys->empty()) {
    if (auto removed = commands.deleteAllWebAuthn(username); !removed) {
      return refuse(Error(concat("Resetting second factors: ", removed.error().message(), before)));
    }
  }
  done.securityKeysRemoved = keys->size();
  // Without TOTP and with two keys the detail reads "no TOTP, 2 security keys removed".
  database::recordAudit(
      *db_,
      {actor, "second-factors-reset", username, true,
       concat(done.totpRemoved ? "TOTP removed" : "no TOTP", ", ", done.securityKeysRemoved,
              done.securityKeysRemoved == 1 ? " security key" : " security keys", " removed")});
  return done;
}

Result<std::size_t> SecondFactors::unlock(std::string_view username, std::string_view actor) const {
  const auto refuse = [&](const Error& refusal) -> Result<std::size_t> {
    database::recordAudit(*db_, {actor, "unlock", username, false, refusal.message()});
    return refusal;
  };
  if (username.empty()) return refuse(usernameRequired());
  auto found = database::findUser(*db_, username);
  if (!found) return refuse(platform::wrap("Database error", found.error()));
  if (!*found) return refuse(userNotFound());

  auto revoked = authelia::StorageCommands(*program_, configPath_).revokeUserBans(username);
  if (!revoked) return refuse(platform::wrap("Unlocking", revoked.error()));
  // The outer result is the command's success, the inner optional whether bans commands exist. A
  // count of 0 passes this test and is audited as "0 bans revoked".
  if (!*revoked) return refuse(Error(std::string(kBansUnavailable), ErrorKind::conflict));
  database::recordAudit(*db_, {actor, "unlock", username, true,
                               concat(**revoked, **revoked == 1 ? " ban" : " bans", " revoked")});
  return **revoked;
}

// Takes no look at the users table, since the user has been deleted from it. Stops at the first
// failing step; runCleanups then leaves the entry unfinished, and another try starts again from
// TOTP.
platform::Status SecondFactors::cleanUp(std::string_view username) const {
  const authelia::StorageCommands commands(*program_, configPath_);
  if (auto totp = commands.deleteTotp(username); !totp) return totp.error();
  if (auto keys = commands.deleteAllWebAuthn(username); !keys) return keys;
  // Only an error counts as failure here: a program without bans commands gives an empty optional,
  // and the clean-up goes on to succeed.
  if (auto bans = commands.revokeUserBans(username); !bans) return bans.error();
  return platform::success();
}

// Returns false when the queue cannot be read, or when cleaning or finishing an entry failed.
// Entries that merely wait do not count as failures.
bool SecondFactors::runCleanups(std::int64_t coveredLogId) const {
  auto pending = database::pendingCleanups(*db_);
  if (!pending) {
    platform::log(concat("Clean-up of deleted users: ", pending.error().message()));
    return false;
  }
  // Without a storage section Authelia's program refuses every storage
  // command, so trying again cannot help until the configuration names one:
  // the clean-ups wait, saying why, and run after a sync once it does.
  const bool noStorage = settings_->current()->Storage.Type == config::StorageSettings::Kind::none;
  bool allDone = true;
  // One entry's failure does not hold up the others. With coveredLogId 10, an entry of log row 10
  // is handled now and one of row 11 is left for a later call.
  for (const auto& cleanup : *pending) {
    // The users file on disk may still list the user: not yet.
    if (cleanup.logId > coveredLogId) continue;
    if (noStorage) {
      // The noted reason doubles as the mark that this wait was already logged, so later runs stay
      // quiet. That works only while the stored text equals kNoStorage exactly.
      if (cleanup.lastError == kNoStorage) continue;
      platform::log(concat("Clean-up of deleted user ", platform::quoted(cleanup.username),
                           " waits: ", kNoStorage));
      // If the note cannot be stored the mark is missing, and the next run logs the wait again.
      if (auto noted = database::noteCleanupFailure(*db_, cleanup.username, kNoStorage); !noted) {
        platform::log(concat("Clean-up of deleted users: ", noted.error().message()));
      }
      continue;
    }
    if (auto cleaned = cleanUp(cleanup.username); !cleaned) {
      allDone = false;
      platform::log(concat("Clean-up of deleted user ", platform::quoted(cleanup.username),
                           " failed: ", cleaned.error().message()));
      if (auto noted =
              database::noteCleanupFailure(*db_, cleanup.username, cleaned.error().message());
          !noted) {
        platform::log(concat("Clean-up of deleted users: ", noted.error().message()));
      }
      continue;
    }
    // Finished only after every step of cleanUp succeeded. If this write fails, the storage is
    // already cleaned, but the run reports failure and no success is audited.
    if (auto finished = database::finishCleanup(*db_, cleanup.username); !finished) {
      allDone = false;
      platform::log(concat("Clean-up of deleted users: ", finished.error().message()));
      continue;
    }
    database::recordAudit(*db_, {kCleanupActor, "second-factors-cleanup", cleanup.username, true,
                                 "second factors removed, bans revoked"});
  }
  return allDone;
}

}  // namespace quorvane::users
