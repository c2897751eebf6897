#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "authelia/entry_cache.hpp"
#include "authelia/users_file.hpp"
#include "database/users.hpp"
#include "sync/saved_state.hpp"

namespace quorvane::sync {

// What the start's import hands the first sync, so that the first users file
// after a start costs what a later one does: the entries of the file the
// import read, kept as they are, when that file is sealed as this program
// wrote it (authelia/entry_seal.hpp) and only for the users whose row, as the
// import read it, holds exactly the fields their entry was written from. The
// first sync writes anew only the users the table held then whose entries
// are not kept and those sync_logs names after logId (the import's own
// writes among them), and copies every other entry.
struct StartEntries {
  authelia::EntryCache entries;
  // The users of the table as the import read it whose entries are not kept
  // (changed in the table or in the file since, only in the table, with
  // attributes).
  std::vector<std::string> alsoChanged;
  // The newest sync_logs row before the import read the table.
  std::int64_t logId = 0;
  // The users state the database holds after the import.
  SavedState saved;
};

// Collects the entries while the import visits the users file, then checks
// the file's seal (finish).
class StartEntriesCollector {
 public:
  // Collects nothing unless the saved state holds a seal made by this
  // program (the same build ID): an entry is only ever kept for the program
  // that wrote it. rows: the table as the import read it (they must outlive
  // the visit); logId: the newest sync_logs row before they were read.
  StartEntriesCollector(const SavedState& saved, const database::FileRows& rows,
                        std::int64_t logId);

  // The next user of the file, in the file's order, and the table's row of
  // that name (none when the table holds none). Before the import writes.
  void add(const authelia::UserEntry& user, const database::UserFields* row);
  // Once the whole file is read, while the rows are still there: notes the
  // users of the table whose entries are not kept.
  void noteOthers();
  // Reads the file again (at most atMostBytes, the size the import saw) and
  // gives the entries when its seal is the one saved; none otherwise. saved
  // is the state the database holds after the import.
  std::unique_ptr<StartEntries> finish(const std::string& usersPath, std::uint64_t atMostBytes,
                                       SavedState saved) &&;

 private:
  std::optional<database::UsersFileSeal> seal_;  // none: nothing collected
  const database::FileRows& rows_;
  std::int64_t logId_;
  std::optional<authelia::EntryCache::Seeder> seeder_;
  std::vector<bool> kept_;  // by position in rows_
  std::vector<std::string> others_;
  std::vector<std::string_view> groups_;  // room for one user's groups
};

// Whether the writer, given the table's row, writes exactly what it writes
// given the file's entry: every field the entry is made from is the same,
// groups as the writer reads them from the row, and neither has attributes.
bool rowGivesEntry(const database::UserFields& row, const authelia::UserEntry& user,
                   std::vector<std::string_view>& groups);

}  // namespace quorvane::sync
