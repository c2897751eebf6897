/*
 * Copies the database into a newly created file and reports what the copy holds. Arguments and
 * source are checked before anything is created; after that, a failed copy or close removes the
 * new file before refuse prints the reason and yields status 1. Paths and error messages pass
 * through escapeControls, so control characters in them do not reach the terminal raw.
 */
#include "app/backup_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "database/backup.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::app {
namespace {

using platform::concat;
using platform::escapeControls;

int refuse(std::string_view message) {
  platform::writeStderr(concat("backup: ", message, "\n"));
  return 1;
}

// A copy that failed halfway goes, as long as the name still leads to the
// file this command created (made: its fstat).
void removeCopy(const std::string& path, const struct stat& made) {
  struct stat there {};
  if (::lstat(path.c_str(), &there) != 0) return;
  // Device and inode together identify a file, so another file put under this name in the meantime
  // is left alone.
  if (made.st_dev == there.st_dev && made.st_ino == there.st_ino) ::unlink(path.c_str());
}

}  // namespace

int runBackupCommand(const std::string& dbPath, const std::vector<std::string>& arguments) {
  if (arguments.size() != 1 || arguments[0].empty()) {
    platform::writeStderr("usage: quorvane -db PATH backup FILE\n");
    return 2;
  }
  const std::string& target = arguments[0];
  struct stat info {};
  // Checked before the target is created, so a mistyped -db path leaves no empty backup behind.
  if (::stat(dbPath.c_str(), &info) != 0) {
    return refuse(concat("no database at ", escapeControls(dbPath),
                         ": give the service's database with -db"));
  }
  platform::FileDescriptor copy(
      ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.valid() && errno == EEXIST) {
    return refuse(
        concat(escapeControls(target), " already exists: a backup never replaces a file"));
  }
  if (!copy.valid()) return refuse(platform::pathErrorText("open", escapeControls(target), errno));
  struct stat made {};
  (void)::fstat(copy.get(), &made);
  auto summary = database::backupInto(dbPath, copy.get());
  if (!summary) {
    removeCopy(target, made);
    return refuse(escapeControls(summary.error().message()));
  }
  // A delayed write error can surface only at close, so success is reported after it.
  if (copy.close() != 0) {
    // Saved first because lstat and unlink in removeCopy can overwrite errno.
    const int failure = errno;
    removeCopy(target, made);
    return refuse(platform::pathErrorText("close", escapeControls(target), failure));
  }
  platform::writeStdout(concat("Backed up ", escapeControls(dbPath), " to ", escapeControls(target),
                               " (", summary->bytes, " bytes): ", summary->users, " users, ",
                               summary->tokens, " administrator tokens, ", summary->auditRows,
                               " audit rows\n"));
  return 0;
}

}  // namespace quorvane::app
