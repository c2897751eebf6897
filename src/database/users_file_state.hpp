#pragma once

// Every statement on the users file state (tables users_file_state and
// users_file_entries): what the sync engine wrote into Authelia's users file
// last. Only the engine writes them (one sync at a time), and the start's
// import reads them before the engine runs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/handle.hpp"

namespace quorvane::database {

// A users file's size and hash as stored (authelia::Fingerprint's numbers).
struct StoredFingerprint {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  bool operator==(const StoredFingerprint&) const = default;
};

// The one row of users_file_state.
struct UsersFileHeader {
  std::string usersPath;
  std::uint64_t fileSize = 0;
  std::uint64_t fileHash = 0;
  // False only while the state moved from an older build could not be read.
  bool trusted = true;
  // While the sync that saved this state has not renamed its file into
  // place: the fingerprint of the file that rename replaces, which may still
  // be the one in place. None once the rename is done, or when no file of
  // the service's was in place.
  std::optional<StoredFingerprint> renameReplaces;
  bool operator==(const UsersFileHeader&) const = default;
};

// A row of users_file_entries: an entry hash, and whether the file the last
// sync wrote holds it (otherwise the file that sync replaced did).
struct UsersFileEntry {
  std::uint64_t entry = 0;
  bool inLastFile = true;
  bool operator==(const UsersFileEntry&) const = default;
};

struct StoredUsersFileState {
  UsersFileHeader header;
  std::vector<UsersFileEntry> entries;  // in no particular order
};

// The saved state; none when no sync has saved one.
Result<std::optional<StoredUsersFileState>> loadUsersFileState(Handle& db);

// What one save changes: the header, the entries to insert or whose flag
// changed, the entries to delete. With replaceAll every entry goes first
// (the saved ones are not known).
struct UsersFileStateChanges {
  UsersFileHeader header;
  std::vector<UsersFileEntry> put;
  std::vector<std::uint64_t> removed;
  bool replaceAll = false;
};

// Writes the changes in one transaction (BEGIN IMMEDIATE, so a database that
// another program keeps locked beyond the busy timeout fails it).
Status saveUsersFileState(Handle& db, const UsersFileStateChanges& changes);

}  // namespace quorvane::database
