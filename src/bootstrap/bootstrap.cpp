#include "bootstrap/bootstrap.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "auth/middleware.hpp"
#include "authelia/users_file.hpp"
#include "authelia/users_state.hpp"
#include "database/audit.hpp"
#include "database/database.hpp"
#include "database/sync_logs.hpp"
#include "database/users.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/text.hpp"
#include "sync/reconciliation.hpp"
#include "sync/saved_state.hpp"
#include "sync/start_entries.hpp"

namespace quorvane::bootstrap {
namespace {

using platform::concat;
using platform::wrap;

// A link counts as something there, even a dangling one: it is refused when
// read, never followed.
bool nothingAt(const std::string& path) {
  struct stat info {};
  return path.empty() || (::lstat(path.c_str(), &info) != 0 && errno == ENOENT);
}

// The table holds what the file holds now: its entries count as the
// service's own from here on, like those of a file it wrote, so that a
// change made through the API before the first sync (a password reset) is
// newer than the file's. The file's own changes after the import (its
// fingerprint no longer matches) are still taken over by the sync.
// The file is in place: no rename is pending. When it is the file a pending
// rename was to replace, the entries of the file that never got in place go:
// the table holds those users, and the next file is written from it.
// Returns the state the database holds then.
platform::Result<sync::SavedState> recordImported(
    database::Handle& db, const sync::SavedState& saved,
    const std::optional<authelia::UsersState>& written, const authelia::UsersState& imported,
    sync::KnownFile known) {
  const auto inPlace = known == sync::KnownFile::replaced ? std::nullopt : written;
  sync::SavedState toSave = sync::renamed(sync::stateToSave(imported, inPlace));
  // The seal saved stays: it is of the last file a sync wrote. Kept in the
  // state to save, a start that changes nothing writes nothing.
  toSave.seal = saved.seal;
  if (auto ok = sync::saveState(db, saved, toSave); !ok) {
    return wrap("failed to save the users file state", ok.error());
  }
  return toSave;
}

// Who the audit trail names for what the start decided.
constexpr std::string_view kStartActor = "(start)";

// One user the start changed beyond what Authelia's portal changes between
// two starts: a line for the log and a row for the audit trail.
struct Noted {
  std::string line;
  std::string_view action;
  std::string detail;
};

// What to note of a decision, if anything. A user only the file holds is
// noted when the database knows which entries it wrote: on a first import
// every user is one, and is counted only.
std::optional<Noted> noteOf(const sync::Decision& decision, std::string_view file,
                            bool writtenKnown) {
  const std::string name = platform::quoted(decision.username);
  switch (decision.outcome) {
    case sync::Outcome::takenIn:
      if (!writtenKnown) return std::nullopt;
      return Noted{concat("✓ Took in ", name, ": only ", file,
                          " holds them (added since the database last wrote it)"),
                   "create", concat("taken in at the start: only ", file, " holds them")};
    case sync::Outcome::returnedDisabled:
      return Noted{concat("⚠ Kept ", name, " disabled: ", file,
                          " no longer holds them, though the database last wrote them there "
                          "(deleted since, or the database is a restored copy): delete or enable "
                          "them"),
                   "disable", concat("at the start: ", file, " no longer holds them")};
    case sync::Outcome::keptDisabled:
      return Noted{concat("⚠ Kept ", name, " disabled as ", file,
                          " has them, though the database's entry is newer"),
                   "disable", concat("at the start: disabled in ", file)};
    case sync::Outcome::replaced:
      if (decision.entry->disabled == decision.seen.disabled) return std::nullopt;
      if (decision.entry->disabled) {
        return Noted{concat("⚠ Disabled ", name, " as ", file, " has them"), "disable",
                     concat("at the start: disabled in ", file)};
      }
      return Noted{concat("✓ Enabled ", name, " as ", file, " has them"), "enable",
                   concat("at the start: enabled in ", file)};
    default:
      return std::nullopt;
  }
}

// Says in the log and the audit trail, user by user, whom the import took in
// and whose access it took away or gave as the file has it.
void noteUsers(database::Handle& db, const sync::Reconciliation& reconciliation,
               std::string_view file, bool writtenKnown) {
  for (const auto& decision : reconciliation.decisions) {
    const auto noted = noteOf(decision, file, writtenKnown);
    if (!noted) continue;
    platform::printLine(noted->line);
    database::recordAudit(db, {kStartActor, noted->action, decision.username, true, noted->detail});
  }
}

}  // namespace

platform::Result<ImportOutcome> importExistingUsers(database::Handle& db,
                                                    const std::string& userDatabasePath) {
  if (nothingAt(userDatabasePath)) return ImportOutcome{};
  auto saved = sync::loadSavedState(db);
  const auto state = saved ? sync::writtenState(*saved, userDatabasePath)
                           : platform::Result<std::optional<authelia::UsersState>>(saved.error());
  if (!state) {
    // Which entries of the file are ours is unknown: taken in, users deleted
    // through the API before the last sync would come back.
    platform::printLine(concat("⚠ Did not import ", platform::baseNameOf(userDatabasePath), ": ",
                               state.error().message(),
                               "; the users file is regenerated from the database"));
    return ImportOutcome{true, nullptr};
  }
  // Every change logged by now is in the rows read below.
  const auto logId = database::lastSyncLogId(db);
  if (!logId) return wrap("failed to read stored users", logId.error());
  auto stored = database::readFileRows(db);
  if (!stored) return wrap("failed to read stored users", stored.error());
  // Each entry is compared with its row as the file is read, so that the
  // file's entries are never all held; only those that change the table are.
  // The fingerprint is that of the bytes read: it tells whether the entries
  // came from a file the service wrote.
  sync::Reconciler reconciler(*stored, *state, sync::kImportRules);
  sync::StartEntriesCollector startEntries(*saved, *stored, *logId);
  authelia::UsersStateBuilder fileState(userDatabasePath);
  authelia::FingerprintBuilder fingerprint;
  const auto read = authelia::visitUsersFileAt(
      userDatabasePath,
      [&](authelia::UserEntry&& user) {
        fileState.add(user);
        startEntries.add(user, reconciler.rowOf(user.username));
        reconciler.add(std::move(user));
        return platform::success();
      },
      [&](std::string_view bytes) { fingerprint.add(bytes); });
  if (read.sourceFailed) return wrap("failed to read user database", read.status.error());
  if (!read.status) return wrap("failed to parse user database YAML", read.status.error());

  // The file is exactly the last one the service wrote, or the one that a
  // kill between a sync's commit and its rename kept in place: everything
  // in it is the service's own, and the table is newer. Otherwise others
  // changed it since (or the database is a restored copy): the rules decide,
  // with every entry of both files as the service's own.
  authelia::UsersState fileRead = std::move(fileState).finish();
  fileRead.fingerprint = fingerprint.finish();
  const sync::KnownFile known = sync::knownFile(*saved, userDatabasePath, fileRead.fingerprint);
  const auto reconciliation = known == sync::KnownFile::neither
                                  ? std::move(reconciler).finish()
                                  : std::move(reconciler).finishForOwnFile();
  startEntries.noteOthers();
  if (auto applied = sync::apply(db, reconciliation); !applied) return applied.error();
  const std::uint64_t fileSize = fileRead.fingerprint.size;
  auto recorded = recordImported(db, *saved, *state, fileRead, known);
  if (!recorded) return recorded.error();
  const std::string file = platform::baseNameOf(userDatabasePath);
  // Every user of the file the table now holds as the file has them: those
  // it already held so count as imported too (nothing was written for them).
  const std::size_t imported = reconciliation.count(sync::Outcome::takenIn) +
                               reconciliation.count(sync::Outcome::replaced) +
                               reconciliation.count(sync::Outcome::unchanged);
  const std::size_t superseded = reconciliation.count(sync::Outcome::superseded) +
                                 reconciliation.count(sync::Outcome::keptDisabled);
  if (imported > 0) {
    platform::printLine(concat("✓ Imported ", imported, " existing users from ", file));
  }
  if (superseded > 0) {
    platform::printLine(concat("⚠ Kept ", superseded, " users of ", file,
                               " out of the import: changed through the API since its last sync"));
  }
  noteUsers(db, reconciliation, file, state->has_value());
  ImportOutcome outcome;
  // The file lacks what the table has: the start's sync writes it.
  outcome.usersFileBehind = superseded > 0 || reconciliation.count(sync::Outcome::tableOnly) > 0 ||
                            reconciliation.count(sync::Outcome::returnedDisabled) > 0;
  // The rows go before the file is read again for its entries, their pages
  // given back (most lie in the heap's middle): the start never holds both.
  *stored = database::FileRows();
  platform::releaseFreedMemory();
  outcome.firstSyncEntries =
      std::move(startEntries).finish(userDatabasePath, fileSize, std::move(*recorded));
  return outcome;
}

platform::Result<RunOutcome> Run(const config::Config& cfg) {
  auto db = database::Init(cfg.DatabasePath);
  if (!db) return wrap("database initialization failed", db.error());
  platform::Result<RunOutcome> outcome = RunOutcome{};
  auth::SessionSecret secret{cfg.SessionSecret};
  if (!cfg.SessionSecretOrigin.empty()) secret.origin = cfg.SessionSecretOrigin;
  secret.problem = cfg.SessionSecretProblem;
  if (auto seeded = auth::seedAdmin(**db, secret); !seeded) {
    outcome = wrap("admin seeding failed", seeded.error());
  } else if (auto moved = sync::moveLegacyState(**db, cfg.UserDatabasePath); !moved) {
    outcome = wrap("user import failed", moved.error());
  } else if (auto imported = importExistingUsers(**db, cfg.UserDatabasePath); !imported) {
    outcome = wrap("user import failed", imported.error());
  } else {
    outcome = std::move(*imported);
  }
  (*db)->close();
  return outcome;
}

}  // namespace quorvane::bootstrap
