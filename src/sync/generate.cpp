#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "authelia/attributes_json.hpp"
#include "authelia/entry_cache.hpp"
#include "authelia/users_file.hpp"
#include "database/group_list.hpp"
#include "database/sync_logs.hpp"
#include "database/users.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/text_store.hpp"
#include "sync/engine.hpp"
#include "sync/reconciliation.hpp"

namespace quorvane::sync {
namespace {

using platform::concat;
using platform::Error;
using platform::pathErrorText;
using platform::Status;
using platform::wrap;

// Whoever may write the users file's directory (often Authelia's own
// account) could plant a link or a FIFO at any fixed name there. So the
// temporary file gets a new random name each time and is created exclusively,
// never through a link: nothing that was there before is opened or written.
constexpr int kTemporaryNameAttempts = 16;

// The temporary file holds password digests: it is removed on every way out
// (a full disk, a file size limit, a failed rename) but the rename itself.
struct TemporaryFile {
  TemporaryFile(platform::FileDescriptor fd, std::string name)
      : file(std::move(fd)), path(std::move(name)) {}
  TemporaryFile(TemporaryFile&& other) noexcept
      : file(std::move(other.file)), path(std::exchange(other.path, {})) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  // It is the users file now: nothing to remove.
  void renamed() { path.clear(); }

  platform::FileDescriptor file;
  std::string path;
};

// "users.yml.tmp." and 16 hexadecimal digits.
constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::size_t kTemporaryRandomBytes = 8;

bool isTemporaryNameOf(std::string_view usersName, std::string_view name) {
  if (!name.starts_with(usersName)) return false;
  name.remove_prefix(usersName.size());
  if (!name.starts_with(kTemporaryInfix)) return false;
  name.remove_prefix(kTemporaryInfix.size());
  return name.size() == 2 * kTemporaryRandomBytes &&
         name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

platform::Result<TemporaryFile> createTemporaryBeside(const std::string& usersPath) {
  int failure = EEXIST;
  std::string path;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && failure == EEXIST; ++attempt) {
    path = concat(usersPath, kTemporaryInfix, platform::randomHex(kTemporaryRandomBytes));
    // 0644 less the umask: the mode of a new users file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return TemporaryFile{platform::FileDescriptor(fd), std::move(path)};
    failure = errno;
  }
  return Error(pathErrorText("open", path, failure));
}

// Authelia runs as its own user and writes the users file itself (password
// resets), so the new file keeps the old one's owner and group where we may
// give them away; where we may not, it stays ours. It keeps the old file's
// permission bits too: a users file kept at 0600 holds every password digest
// and must not become readable by every local account. Only a regular file
// counts as the old one: a link there is never followed.
void keepOwnerAndModeOf(const std::string& usersPath, int fd) {
  struct stat old {};
  if (::lstat(usersPath.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return;
  (void)::fchown(fd, old.st_uid, old.st_gid);
  // After the owner: giving a file away may clear its mode bits.
  (void)::fchmod(fd, old.st_mode & 0777);
}

// Writes the temporary file whole (flushTemporary then puts it on the disk).
// writeText hands the text to the sink it is given piece by piece as it is
// made; returns the text's fingerprint.
platform::Result<authelia::Fingerprint> writeTemporary(
    TemporaryFile& temporary, const std::string& usersPath,
    const std::function<Status(const authelia::TextSink&)>& writeText) {
  platform::FileDescriptor& file = temporary.file;
  const std::string& tmpPath = temporary.path;
  keepOwnerAndModeOf(usersPath, file.get());
  authelia::FingerprintBuilder fingerprint;
  auto written = writeText([&](std::string_view piece) {
    fingerprint.add(piece);
    return platform::writeAll(file.get(), tmpPath, piece);
  });
  if (!written) return written.error();
  return fingerprint.finish();
}

// Flushes the temporary file to disk, so the rename never puts an empty or
// partial file in place after a crash.
Status flushTemporary(TemporaryFile& temporary) {
  if (::fsync(temporary.file.get()) != 0) {
    return Error(pathErrorText("sync", temporary.path, errno));
  }
  if (temporary.file.close() != 0) return Error(pathErrorText("close", temporary.path, errno));
  return platform::success();
}

// After the rename, the directory entry itself must reach the disk too.
void syncDirectoryOf(const std::string& path) {
  platform::FileDescriptor directory(
      ::open(platform::directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) (void)::fsync(directory.get());
}

Status moveIntoPlace(TemporaryFile& temporary, const std::string& usersPath) {
  const std::string& tmpPath = temporary.path;
  if (::rename(tmpPath.c_str(), usersPath.c_str()) != 0) {
    return wrap("failed to rename temporary file", Error(concat("rename ", tmpPath, " ", usersPath,
                                                                ": ", platform::errnoText(errno))));
  }
  temporary.renamed();
  syncDirectoryOf(usersPath);
  return platform::success();
}

}  // namespace

constexpr std::string_view kNoUsersRefusal = "refusing to write a users file without users";

// A process killed between creating its temporary file and renaming it
// leaves the file behind, every digest in it; the next start removes it.
// Only names this service makes go (the entry itself: a link is never
// followed), never a directory.
void Engine::removeLeftoverTemporaryFiles() const {
  if (userDatabasePath_.empty()) return;
  const std::string directory = platform::directoryOf(userDatabasePath_);
  const std::string usersName = platform::baseNameOf(userDatabasePath_);
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryNameOf(usersName, entry->d_name)) continue;
    const std::string path = concat(directory, "/", entry->d_name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      platform::printLine(concat("⚠ Removed ", entry->d_name,
                                 ", a temporary users file left by a "
                                 "process that ended while writing it"));
    }
  }
  ::closedir(listing);
}

// Authelia writes a new digest into the users file when a user resets their
// password in its portal, and administrators edit attributes by hand; the
// next regeneration must not put the old values back. So before a sync
// writes a file, what others changed in the current one is taken over into
// the table (reconcile, with the sync's rules). Only values that differ are
// written, so a sync takes the database's write lock only when there is
// something to take over.
platform::Result<bool> Engine::takeOverOutsideChanges(
    const database::FileRows& rows, const std::optional<authelia::Fingerprint>& current) {
  struct stat info {};
  if (userDatabasePath_.empty()) return false;
  if (::lstat(userDatabasePath_.c_str(), &info) != 0 && errno == ENOENT) return false;
  // A directory in the file's place holds no passwords; the rename reports it.
  if (S_ISDIR(info.st_mode)) return false;
  // Our own last file, unchanged: nothing in it is Authelia's, and reading it
  // back would cost more than the whole generation.
  if (isOurLastFile(current)) return false;
  // Each entry is compared with its row as the file is read: the file's
  // entries are never all held, only those that change the table are.
  Reconciler reconciler(rows, written_, kTakeOverRules);
  authelia::UsersStateBuilder seen(userDatabasePath_);
  const auto read = authelia::visitUsersFileAt(userDatabasePath_, [&](authelia::UserEntry&& user) {
    seen.add(user);
    reconciler.add(std::move(user));
    return platform::success();
  });
  if (!read.status) return wrap("failed to read current users file", read.status.error());
  auto taken = apply(*db_, std::move(reconciler).finish());
  if (!taken) return wrap("failed to take over changes from the users file", taken.error());
  // Everything this file holds is in the table now: until the file changes
  // again it is not read again, and a digest set in the table after this (a
  // password reset) is never overwritten by the one the file still holds. The
  // fingerprint is the one taken before the read: a file changed since then
  // is read again next time.
  if (current) {
    auto state = std::move(seen).finish();
    state.fingerprint = *current;
    written_ = written_ ? state.merged(*written_) : std::move(state);
  }
  return *taken > 0;
}

void Engine::loadStateOnce() {
  if (stateLoaded_) return;
  // A state that cannot be trusted counts as none: the file is read back and
  // only digests of users the table holds are taken over.
  auto saved = loadSavedState(*db_);
  if (saved) useState(std::move(*saved));
  stateLoaded_ = true;
}

void Engine::useState(SavedState saved) {
  auto written = writtenState(saved, userDatabasePath_);
  if (written) written_ = std::move(*written);
  // Entries kept are tagged with the key they were kept under (the saved one).
  if (saved.seal && !entries_.holdsAFile()) {
    entries_.setSealKey(saved.seal->key);
  }
  saved_ = std::move(saved);
}

void Engine::takeStartEntries(std::unique_ptr<StartEntries> start) {
  if (!start) return;
  platform::MutexLock lock(mu_);
  entries_ = std::move(start->entries);
  cachedLogId_ = start->logId;
  alsoChanged_ = std::move(start->alsoChanged);
  useState(std::move(start->saved));
  stateLoaded_ = true;
}

bool Engine::isOurLastFile(const std::optional<authelia::Fingerprint>& current) const {
  return current && written_ && *current == written_->fingerprint;
}

namespace {

// Every user of the table as the writer takes them: views of the texts of
// the rows read.
struct UsersTable {
  database::FileRows::Texts texts;
  std::vector<std::string_view> groups;
  std::vector<authelia::UserAttributes> attributes;  // of the few users that have some
  std::vector<authelia::UserView> users;
};

platform::Result<std::unique_ptr<UsersTable>> usersOf(database::FileRows rows) {
  auto table = std::make_unique<UsersTable>();
  const auto& read = rows.rows();
  table->users.reserve(read.size());
  std::vector<std::size_t> groupStarts;
  groupStarts.reserve(read.size() + 1);
  std::vector<std::pair<std::size_t, std::size_t>> attributesOf;  // user, attributes
  for (const database::UserFields& row : read) {
    if (!row.attributes.empty()) {
      auto attributes = authelia::attributesFromJson(row.attributes);
      // Written without them, the file would lose them at Authelia's next reload.
      if (!attributes) return wrap(concat("attributes of user ", row.username), attributes.error());
      attributesOf.emplace_back(table->users.size(), table->attributes.size());
      table->attributes.push_back(std::move(*attributes));
    }
    groupStarts.push_back(table->groups.size());
    database::appendGroupListViews(row.groups, table->groups);
    table->users.push_back(
        {row.username, row.displayName, row.passwordHash, row.email, {}, row.disabled});
  }
  groupStarts.push_back(table->groups.size());
  table->texts = std::move(rows).releaseTexts();
  // The group list is complete: its views no longer move.
  for (std::size_t i = 0; i < table->users.size(); ++i) {
    table->users[i].groups =
        std::span(table->groups).subspan(groupStarts[i], groupStarts[i + 1] - groupStarts[i]);
  }
  for (const auto& [user, attributes] : attributesOf) {
    table->users[user].attributes = &table->attributes[attributes];
  }
  return table;
}

}  // namespace

namespace {

// A later sync reads only the rows of the users that changed when at most
// this many did (and at least a few more than an eighth of them): beyond
// that reading every row costs about as much.
std::size_t mostChangedForRowsAlone(std::size_t users) { return 64 + users / 8; }

}  // namespace

struct Engine::ChangedRows {
  std::vector<std::string> names;     // every user logged as changed
  std::unique_ptr<UsersTable> table;  // the rows of those that still exist
  std::int64_t readingLogId = 0;
};

std::optional<std::vector<authelia::EntryCache::Change>> Engine::changesSinceCachedFile(
    ChangedRows& changed) {
  if (!entries_.holdsAFile()) return std::nullopt;
  // Every change logged by now is in the rows read below.
  changed.readingLogId = lastLogId();
  if (changed.readingLogId < cachedLogId_) return std::nullopt;  // the log is unreadable
  const std::size_t most = mostChangedForRowsAlone(entries_.users());
  if (alsoChanged_.size() > most) return std::nullopt;
  auto names = database::usersChangedBetween(*db_, cachedLogId_, changed.readingLogId,
                                             most - alsoChanged_.size());
  if (!names || !*names) return std::nullopt;
  changed.names = std::move(**names);
  if (!alsoChanged_.empty()) {
    changed.names.insert(changed.names.end(), alsoChanged_.begin(), alsoChanged_.end());
    std::sort(changed.names.begin(), changed.names.end());
    changed.names.erase(std::unique(changed.names.begin(), changed.names.end()),
                        changed.names.end());
  }
  auto rows = database::fileRowsOf(*db_, changed.names);
  if (!rows) return std::nullopt;
  auto table = usersOf(std::move(*rows));
  if (!table) return std::nullopt;
  changed.table = std::move(*table);
  std::vector<authelia::EntryCache::Change> changes;
  changes.reserve(changed.names.size());
  // A user logged as changed whom no row names is gone.
  std::vector<std::string_view> present;
  for (const auto& user : changed.table->users) present.push_back(user.username);
  std::sort(present.begin(), present.end());
  for (const std::string& name : changed.names) {
    if (!std::binary_search(present.begin(), present.end(), std::string_view(name))) {
      changes.push_back({name, std::nullopt});
    }
  }
  for (const auto& user : changed.table->users) changes.push_back({user.username, user});
  // The table holds as many users as the kept file will: otherwise a change
  // went unlogged (a row renamed by hand), and every row is read.
  auto counted = database::countUsers(*db_, {});
  if (!counted || static_cast<std::size_t>(*counted) != entries_.usersAfter(changes)) {
    return std::nullopt;
  }
  return changes;
}

Status Engine::generateYAML() {
  // Whether the current file is our last one is checked on another core
  // while the rows are read (here, when no thread can be started). When the
  // file is not ours, what others changed in it is taken over first. Then,
  // when the entries of the file written last are kept, only the rows of the
  // users that changed since are read; otherwise every row is (again, when
  // the take-over changed them).
  auto fingerprinting =
      std::async(std::launch::async | std::launch::deferred,
                 [path = userDatabasePath_] { return authelia::fileFingerprint(path); });
  ChangedRows changed;
  std::optional<std::vector<authelia::EntryCache::Change>> changes;
  std::optional<platform::Result<database::FileRows>> rows;
  // Entries taken from the start come with the state the import left.
  loadStateOnce();
  // Room for the users of the last sync and a few more, so that a large table
  // is not copied again and again while it is read.
  const std::size_t expected =
      written_ ? written_->entries.size() + written_->entries.size() / 8 : 0;
  const auto readEveryRow = [&]() REQUIRES(mu_) {
    // Every change logged by now is in the rows read.
    readingLogId_ = lastLogId();
    rows = database::readFileRows(*db_, expected);
  };
  if (entries_.holdsAFile()) {
    changes = changesSinceCachedFile(changed);
  } else {
    // No file of this engine's yet (its first sync): every row is read.
    readEveryRow();
  }
  const auto current = fingerprinting.get();
  if (!isOurLastFile(current)) {
    if (!rows) readEveryRow();
    if (!*rows) return rows->error();
    auto tookOver = takeOverOutsideChanges(**rows, current);
    if (!tookOver) return tookOver.error();
    if (*tookOver) {
      rows.reset();  // the rows read before go first
      changes.reset();
      changed = {};
      changes = changesSinceCachedFile(changed);
    }
  }
  if (changes) {
    readingLogId_ = changed.readingLogId;
    if (entries_.usersAfter(*changes) == 0) return Error(std::string(kNoUsersRefusal));
    return writeUsersFile([&](const authelia::TextSink& sink) REQUIRES(mu_) {
      return entries_.writeChanged(std::move(*changes), sink);
    });
  }
  changed = {};
  if (!rows) readEveryRow();
  if (!*rows) return rows->error();
  auto table = usersOf(std::move(**rows));
  if (!table) return table.error();
  const auto& users = (*table)->users;
  // Authelia refuses a users file without users ("users: {}"): it would not
  // start again, and a running one keeps the old file, so the file stays.
  if (users.empty()) return Error(std::string(kNoUsersRefusal));
  return writeUsersFile([&](const authelia::TextSink& sink) REQUIRES(mu_) {
    return entries_.write(users, order_.orderOf(users), sink);
  });
}

// The file is in place: the saved state says so, so that a start (or a
// copy of the database) no longer takes the file the rename replaced, should
// it ever find its bytes again, for one a kill kept in place. The sync has
// succeeded whatever becomes of this: until a later commit, the state still
// covers both files, as before the rename.
void Engine::noteRenamed() {
  if (!saved_ || !saved_->header.renameReplaces) return;
  SavedState done = renamed(*saved_);
  if (auto ok = saveState(*db_, saved_, done); !ok) {
    platform::printLine(concat("⚠ Could not note in the database that ",
                               platform::baseNameOf(userDatabasePath_),
                               " is in place: ", ok.error().message()));
    return;
  }
  saved_ = std::move(done);
}

Status Engine::writeUsersFile(const std::function<Status(const authelia::TextSink&)>& writeText) {
  auto temporary = createTemporaryBeside(userDatabasePath_);
  if (!temporary) return wrap("failed to write temporary YAML file", temporary.error());
  auto fingerprint = writeTemporary(*temporary, userDatabasePath_, writeText);
  if (!fingerprint) return wrap("failed to write temporary YAML file", fingerprint.error());
  // The entries kept are those of the file just written, whatever follows.
  cachedLogId_ = readingLogId_;
  alsoChanged_.clear();
  authelia::UsersState state{userDatabasePath_, *fingerprint, entries_.stateEntries()};
  // The state of the new file is committed before the rename, so that the
  // database never lacks an entry of the file in place: until the rename is
  // done either file may be in place, and the saved state covers both (a
  // crash in between leaves no entry of ours looking like a change made by
  // someone else), and a copy of the database taken at any moment knows what
  // the service had written. A database that stays locked fails the sync,
  // which is tried again like any failed sync. Only the entries that changed
  // are written, on another core while the file goes to the disk (here, when
  // no thread can be started); both are there before the rename. The state
  // marks the rename pending over the file in place, so that a start that
  // finds that file knows a kill kept it there (noteRenamed clears the mark).
  SavedState toSave = stateToSave(state, written_);
  // Without a build ID no start could tell this program's files: none is sealed.
  if (!writer_.empty()) {
    toSave.seal = database::UsersFileSeal{entries_.sealKey(), writer_, entries_.seal(writer_)};
  }
  // The helper reads the saved state while this sync, which holds mu_, waits
  // for it below.
  const std::optional<SavedState>* saved = &saved_;
  auto saving = std::async(std::launch::async | std::launch::deferred,
                           [this, saved, &toSave] { return saveState(*db_, *saved, toSave); });
  auto flushed = flushTemporary(*temporary);
  if (auto committed = saving.get(); !committed) {
    return wrap("failed to save the users file state", committed.error());
  }
  saved_ = std::move(toSave);
  if (!flushed) return wrap("failed to write temporary YAML file", flushed.error());
  if (auto ok = moveIntoPlace(*temporary, userDatabasePath_); !ok) return ok;
  coveredLogId_ = readingLogId_;
  written_ = std::move(state);
  stateLoaded_ = true;
  noteRenamed();
  platform::printLine(
      concat("✓ Generated YAML with ", entries_.users(), " users at ", userDatabasePath_));
  return platform::success();
}

}  // namespace quorvane::sync
