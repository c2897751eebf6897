#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "authelia/users_state.hpp"
#include "database/handle.hpp"
#include "database/users_file_state.hpp"
#include "platform/result.hpp"

namespace quorvane::sync {

// The users state as the database keeps it: which users file and the
// fingerprint of the file the last sync wrote (header; while its rename is
// pending, the fingerprint of the file it replaces too), that file's entries
// (lastFile) and those of the file it replaced that it lacks (kept), both
// sorted. A restored copy of the database thus knows exactly what the
// service had written into the users file when the copy was taken.
struct SavedState {
  database::UsersFileHeader header;
  std::vector<std::uint64_t> lastFile;
  std::vector<std::uint64_t> kept;
  bool operator==(const SavedState&) const = default;
};

// What the database holds: an empty state (no users file) when no sync has
// saved one yet.
platform::Result<SavedState> loadSavedState(database::Handle& db);

// What the saved state says the service wrote into this users file, the
// entries of both files as one; none when it is about another users file or
// holds none. An error when it cannot be trusted: then nothing is known about
// which entries of the users file are the service's own.
platform::Result<std::optional<authelia::UsersState>> writtenState(const SavedState& saved,
                                                                   const std::string& usersPath);

// The state a sync commits before it renames the file of next into the place
// of the file of inPlace (none when not known): until the rename is done
// either file may be in place, so it covers both, and it says that the
// rename is pending over the file of inPlace's fingerprint. It never grows
// beyond two files: the next one replaces the older.
SavedState stateToSave(const authelia::UsersState& next,
                       const std::optional<authelia::UsersState>& inPlace);

// The same state once its file is known to be in place: no rename pending.
SavedState renamed(SavedState state);

// Which of the files the saved state knows of has this fingerprint: the
// file its sync wrote, the file that sync's rename was to replace while the
// rename is pending (a kill came between the commit and the rename), or
// neither (edited by others since, another users file, or an untrusted state).
enum class KnownFile { neither, written, replaced };
KnownFile knownFile(const SavedState& saved, const std::string& usersPath,
                    const authelia::Fingerprint& file);

// Writes after where before is saved (none when what is saved is not known:
// everything is replaced), in one transaction holding only the entries that
// changed; writes nothing when nothing changed.
platform::Status saveState(database::Handle& db, const std::optional<SavedState>& before,
                           const SavedState& after);

// Builds before the state moved into the database kept it in a file beside
// the database (authelia::legacyUsersStatePath). The start moves such a file
// into the database and removes it, so that it is read once; a file of an old
// version or a damaged one is saved as an untrusted state (the start then
// regenerates the users file instead of importing it, until a sync saves a
// new state). The directory may be writable by others: the file is opened
// without following a link and only read when it is a regular file of this
// process's user; anything else there is left untouched with a warning.
// An error only when the database cannot take the state.
platform::Status moveLegacyState(database::Handle& db, const std::string& usersPath);

}  // namespace quorvane::sync
