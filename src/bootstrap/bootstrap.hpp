#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "database/handle.hpp"
#include "platform/result.hpp"
#include "sync/start_entries.hpp"

namespace quorvane::bootstrap {

// What the start's import found.
struct ImportOutcome {
  // The users file lacks changes the database has (the process ended between
  // a change and its sync): it wants regenerating now, not at the next change.
  bool usersFileBehind = false;
  // The entries of the users file imported, for the first sync; none when
  // the file is not sealed as this program wrote it.
  std::unique_ptr<sync::StartEntries> firstSyncEntries;
};
// The start gives what its import found.
using RunOutcome = ImportOutcome;

// Runs on every start, on a database handle of its own that it closes again:
// creates and migrates the database, seeds the bootstrap administrator when no
// administrator has a usable token, and imports the users file.
platform::Result<RunOutcome> Run(const config::Config& cfg);

// Writes every user the users file lists into the users table, in one
// transaction: all of them or none. A missing file (or an empty path) is no
// error and imports nothing. Entries the service wrote itself and has since
// superseded (the user deleted, or deleted and created again, before the next
// sync reached the file) are not taken back. Says whether the file is behind
// the database and gives the file's entries the first sync can keep
// (sync/start_entries.hpp).
platform::Result<ImportOutcome> importExistingUsers(database::Handle& db,
                                                    const std::string& userDatabasePath);

}  // namespace quorvane::bootstrap
