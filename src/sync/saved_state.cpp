#include "sync/saved_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::sync {
namespace {

using platform::concat;
using Entries = std::vector<std::uint64_t>;

// Both lists must be sorted ascending, as set_difference walks them side by side: {1,2,3} without
// {2} gives {1,3}.
Entries without(const Entries& from, const Entries& taken) {
  Entries rest;
  std::set_difference(from.begin(), from.end(), taken.begin(), taken.end(),
                      std::back_inserter(rest));
  return rest;
}

// An entry present in both lists comes out once, and the result is sorted again, so it can be fed
// to without().
Entries allOf(const SavedState& state) {
  Entries all;
  all.reserve(state.lastFile.size() + state.kept.size());
  std::set_union(state.lastFile.begin(), state.lastFile.end(), state.kept.begin(), state.kept.end(),
                 std::back_inserter(all));
  return all;
}

void addEntries(std::vector<database::UsersFileEntry>& out, const Entries& entries,
                bool inLastFile) {
  for (const std::uint64_t entry : entries) out.push_back({entry, inLastFile});
}

// With nothing known before, the flag set here tells the database to replace what it holds.
// Otherwise, going from lastFile {1,2} and kept {} to lastFile {2,3} and kept {1}, it puts 3 as
// true and 1 as false, and removes nothing.
database::UsersFileStateChanges changesBetween(const std::optional<SavedState>& before,
                                               const SavedState& after) {
  database::UsersFileStateChanges changes{after.header, {}, {}, !before};
  if (!before) {
    addEntries(changes.put, after.lastFile, true);
    addEntries(changes.put, after.kept, false);
    return changes;
  }
  // An entry that moved between the two files only has its flag changed.
  addEntries(changes.put, without(after.lastFile, before->lastFile), true);
  addEntries(changes.put, without(after.kept, before->kept), false);
  // Compared over both lists together: an entry that went from lastFile to kept is still in use
  // and must not be removed.
  changes.removed = without(allOf(*before), allOf(after));
  return changes;
}

// The old state file, read only when it is a regular file of this process's
// user reached without a link: whoever may write the database's directory
// could have put anything there.
platform::Result<std::string> readOwnStateFile(const std::string& path) {
  auto opened = platform::openRegularFile(path);
  if (!opened) return opened.error();
  struct stat info {};
  // Asked of the open descriptor, not of the path, so the owner checked is that of the very file
  // read below, even if the path is replaced meanwhile.
  if (::fstat(opened->get(), &info) != 0) {
    return platform::Error(platform::pathErrorText("stat", path, errno));
  }
  if (info.st_uid != ::geteuid()) {
    return platform::Error(concat("open ", path, ": owned by another user"));
  }
  return platform::readRest(opened->get(), path);
}

// An old build's temporary state file that a kill left behind: only a
// regular file of ours goes; a link there is not ours to remove.
void removeLeftoverTemporary(const std::string& path) {
  struct stat info {};
  // lstat describes a link itself and not its target, so S_ISREG is false for a link.
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) ::unlink(path.c_str());
}

}  // namespace

platform::Result<SavedState> loadSavedState(database::Handle& db) {
  auto stored = database::loadUsersFileState(db);
  if (!stored) return stored.error();
  SavedState state;
  if (!*stored) return state;
  state.header = (*stored)->header;
  for (const auto& row : (*stored)->entries) {
    (row.inLastFile ? state.lastFile : state.kept).push_back(row.entry);
  }
  // The rows are sorted here so that the set operations and the comparison in saveState do not
  // depend on the order the database returns.
  std::sort(state.lastFile.begin(), state.lastFile.end());
  std::sort(state.kept.begin(), state.kept.end());
  return state;
}

platform::Result<std::optional<authelia::UsersState>> writtenState(const SavedState& saved,
                                                                   const std::string& usersPath) {
  // Checked before the path: an untrusted state is an error even for another users file, whereas a
  // trusted one about another file just yields none.
  if (!saved.header.trusted) {
    return platform::Error(
        "the saved users file state cannot be trusted (moved from a state file of another "
        "version, or a damaged one)");
  }
  if (saved.header.usersPath != usersPath) return std::optional<authelia::UsersState>();
  return std::optional<authelia::UsersState>(authelia::UsersState{
      usersPath, {saved.header.fileSize, saved.header.fileHash}, allOf(saved)});
}

SavedState stateToSave(const authelia::UsersState& next,
                       const std::optional<authelia::UsersState>& inPlace) {
  SavedState state;
  state.header = {next.usersPath, next.fingerprint.size, next.fingerprint.hash, true, {}};
  state.lastFile = next.entries;
  if (inPlace) {
    state.kept = inPlace->entriesNotIn(next);
    // A file of the same bytes replaced is no rename that matters: either
    // one in place is the file of this state.
    if (inPlace->fingerprint != next.fingerprint) {
      state.header.renameReplaces = {inPlace->fingerprint.size, inPlace->fingerprint.hash};
    }
  }
  return state;
}

SavedState renamed(SavedState state) {
  state.header.renameReplaces.reset();
  return state;
}

KnownFile knownFile(const SavedState& saved, const std::string& usersPath,
                    const authelia::Fingerprint& file) {
  const database::UsersFileHeader& header = saved.header;
  if (!header.trusted || header.usersPath != usersPath) return KnownFile::neither;
  if (file == authelia::Fingerprint{header.fileSize, header.fileHash}) return KnownFile::written;
  if (header.renameReplaces &&
      file == authelia::Fingerprint{header.renameReplaces->size, header.renameReplaces->hash}) {
    return KnownFile::replaced;
  }
  return KnownFile::neither;
}

platform::Status saveState(database::Handle& db, const std::optional<SavedState>& before,
                           const SavedState& after) {
  // The header takes part in the comparison: the same entries with a new fingerprint are still
  // saved, with no entry put or removed.
  if (before && *before == after) return platform::success();
  return database::saveUsersFileState(db, changesBetween(before, after));
}

platform::Status moveLegacyState(database::Handle& db, const std::string& usersPath) {
  const std::string path = authelia::legacyUsersStatePath(db.path());
  const std::string name = platform::baseNameOf(path);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return platform::success();
  auto text = readOwnStateFile(path);
  if (!text) {
    platform::printLine(concat("⚠ Left ", name, " beside the database as it is: ",
                               platform::escapeControls(text.error().message())));
    return platform::success();
  }
  SavedState state;
  if (auto legacy = authelia::parseLegacyUsersState(*text)) {
    state.header = {
        legacy->usersPath, legacy->fingerprint.size, legacy->fingerprint.hash, true, {}};
    state.lastFile = std::move(legacy->entries);
  } else {
    state.header = {usersPath, 0, 0, false, {}};
    platform::printLine(
        concat("⚠ ", name, " is not a users file state of this version, or damaged"));
  }
  if (auto saved = saveState(db, std::nullopt, state); !saved) {
    return platform::wrap(concat("failed to move ", name, " into the database"), saved.error());
  }
  ::unlink(path.c_str());
  removeLeftoverTemporary(path + ".tmp");
  platform::printLine(concat("✓ Moved the users file state from ", name, " into the database"));
  return platform::success();
}

}  // namespace quorvane::sync
