#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "authelia/users_file.hpp"
#include "database/group_list.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "sync/engine.hpp"

namespace quorvane::sync {
namespace {

using platform::concat;
using platform::Error;
using platform::pathErrorText;
using platform::Status;
using platform::wrap;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports what close said (a late write error shows up here).
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Status writeAll(int fd, const std::string& path, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error(pathErrorText("write", path, errno));
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return platform::success();
}

// Authelia runs as its own user and writes the users file itself (password
// resets), so the new file keeps the old one's owner and group where we may
// give them away; where we may not, it stays ours.
void keepOwnerOf(const std::string& usersPath, int fd) {
  struct stat old{};
  if (::stat(usersPath.c_str(), &old) != 0) return;
  (void)::fchown(fd, old.st_uid, old.st_gid);
}

// Writes the temporary file whole and flushes it to disk, so the rename
// never puts an empty or partial file in place after a crash.
Status writeTemporary(const std::string& tmpPath, const std::string& usersPath,
                      const std::string& content) {
  Descriptor file(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return Error(pathErrorText("open", tmpPath, errno));
  if (auto ok = writeAll(file.get(), tmpPath, content); !ok) return ok;
  keepOwnerOf(usersPath, file.get());
  if (::fsync(file.get()) != 0) return Error(pathErrorText("sync", tmpPath, errno));
  if (file.close() != 0) return Error(pathErrorText("close", tmpPath, errno));
  return platform::success();
}

// After the rename, the directory entry itself must reach the disk too.
void syncDirectoryOf(const std::string& path) {
  Descriptor directory(::open(platform::directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) (void)::fsync(directory.get());
}

Status replaceUsersFile(const std::string& usersPath, const std::string& content) {
  const std::string tmpPath = usersPath + ".tmp";
  if (auto ok = writeTemporary(tmpPath, usersPath, content); !ok) {
    return wrap("failed to write temporary YAML file", ok.error());
  }
  if (::rename(tmpPath.c_str(), usersPath.c_str()) != 0) {
    const int failure = errno;
    ::unlink(tmpPath.c_str());
    return wrap("failed to rename temporary file",
                Error(concat("rename ", tmpPath, " ", usersPath, ": ", platform::errnoText(failure))));
  }
  syncDirectoryOf(usersPath);
  return platform::success();
}

// Accumulates the fingerprint of a text given in pieces: its length and a
// 64-bit FNV-1a over 8-byte words. Each step is a bijection of the state for a
// given word, so two texts of one length that differ in a single word never
// share a fingerprint; it only has to tell our own file from a changed one
// (whoever may write the users file can set any password anyway).
class FingerprintBuilder {
 public:
  void add(std::string_view bytes) {
    size_ += bytes.size();
    while (!bytes.empty()) {
      if (pendingSize_ == 0 && bytes.size() >= kWord) {
        mix(bytes.data());
        bytes.remove_prefix(kWord);
        continue;
      }
      pending_[pendingSize_++] = bytes.front();
      bytes.remove_prefix(1);
      if (pendingSize_ == kWord) {
        mix(pending_);
        pendingSize_ = 0;
      }
    }
  }

  Engine::Fingerprint finish() {
    if (pendingSize_ > 0) {
      std::memset(pending_ + pendingSize_, 0, kWord - pendingSize_);
      mix(pending_);
      pendingSize_ = 0;
    }
    return {size_, hash_};
  }

 private:
  static constexpr std::size_t kWord = sizeof(std::uint64_t);

  void mix(const char* word) {
    std::uint64_t value = 0;
    std::memcpy(&value, word, kWord);
    hash_ = (hash_ ^ value) * 0x100000001b3ULL;
  }

  std::uint64_t size_ = 0;
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
  char pending_[kWord] = {};
  std::size_t pendingSize_ = 0;
};

Engine::Fingerprint fingerprintOf(std::string_view text) {
  FingerprintBuilder builder;
  builder.add(text);
  return builder.finish();
}

// The fingerprint of a file, read in blocks (the file is not held in memory);
// nothing when it cannot be read.
std::optional<Engine::Fingerprint> fileFingerprint(const std::string& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  FingerprintBuilder builder;
  std::vector<char> block(std::size_t{1} << 20);
  while (true) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return builder.finish();
    builder.add(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
}

// The table's digests by username. A read: it never waits for a writer.
platform::Result<std::map<std::string, std::string>> storedDigests(database::Handle& db) {
  auto rows = db.query("SELECT username, password_hash FROM users");
  if (!rows) return rows.error();
  std::map<std::string, std::string> digests;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) return digests;
    const auto row = rows->row();
    digests.emplace(row.text(0), row.text(1));
  }
}

}  // namespace

// Authelia writes a new digest into the users file when a user resets their
// password in its portal; the next regeneration must not put the placeholder
// digest back. So before each sync the current file's digests are taken over
// for users the table also holds. Only digests that differ are written, so a
// sync takes the database's write lock only when there is something to take over.
Status Engine::takeOverChangedPasswords() {
  struct stat info{};
  if (userDatabasePath_.empty()) return platform::success();
  if (::stat(userDatabasePath_.c_str(), &info) != 0 && errno == ENOENT) return platform::success();
  // A directory in the file's place holds no passwords; the rename reports it.
  if (S_ISDIR(info.st_mode)) return platform::success();
  // Our own last file, unchanged: reading it back would cost far more than the
  // whole generation (and would undo a user's removal and re-creation between
  // two syncs by restoring the old digest).
  if (writtenFingerprint_ && fileFingerprint(userDatabasePath_) == writtenFingerprint_) {
    return platform::success();
  }
  auto content = platform::readFile(userDatabasePath_);
  if (!content) return wrap("failed to read current users file", content.error());
  auto users = authelia::readUsersFile(*content);
  if (!users) return wrap("failed to read current users file", users.error());
  auto stored = storedDigests(*db_);
  if (!stored) return wrap("failed to take over password from users file", stored.error());
  for (const auto& user : *users) {
    const auto found = stored->find(user.username);
    if (found == stored->end() || found->second == user.password) continue;
    auto updated = db_->exec(
        "UPDATE users SET password_hash = ? WHERE username = ? AND password_hash != ?",
        {user.password, user.username, user.password});
    if (!updated) return wrap("failed to take over password from users file", updated.error());
  }
  return platform::success();
}

namespace {

platform::Result<std::vector<authelia::UserEntry>> readAllUsers(database::Handle& db) {
  // No ORDER BY: the file is sorted in the natural order of usernames anyway,
  // and walking the username index would read the table's pages in random
  // order, which costs more than the rest of the generation.
  auto rows =
      db.query("SELECT username, displayname, email, password_hash, groups, disabled FROM users");
  if (!rows) return wrap("failed to query users", rows.error());
  std::vector<authelia::UserEntry> users;
  while (true) {
    auto more = rows->next();
    if (!more) return wrap("row iteration error", more.error());
    if (!*more) return users;
    const auto row = rows->row();
    auto disabled = row.boolean(5);
    if (!disabled) return wrap("failed to scan user row", disabled.error());
    users.push_back({row.text(0), row.text(1), row.text(3), row.text(2),
                     database::readGroupList(row.text(4)), *disabled});
  }
}

}  // namespace

Status Engine::generateYAML() {
  if (auto ok = takeOverChangedPasswords(); !ok) return ok;
  auto users = readAllUsers(*db_);
  if (!users) return users.error();
  const size_t count = users->size();
  const std::string content = authelia::writeUsersFile(std::move(*users));
  if (auto ok = replaceUsersFile(userDatabasePath_, content); !ok) return ok;
  writtenFingerprint_ = fingerprintOf(content);
  platform::printLine(concat("✓ Generated YAML with ", count, " users at ", userDatabasePath_));
  return platform::success();
}

}  // namespace quorvane::sync
