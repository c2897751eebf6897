#include "database/descriptor_vfs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/text.hpp"

namespace quorvane::database {
namespace {

struct DescriptorFile {
  sqlite3_file base;  // first, as SQLite requires
  int fd;
};

int fdOf(sqlite3_file* file) { return reinterpret_cast<DescriptorFile*>(file)->fd; }

// The descriptor belongs to whoever made the VFS: closing the file leaves it open.
int closeFile(sqlite3_file* /*file*/) { return SQLITE_OK; }

int readAt(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto* out = static_cast<char*>(buffer);
  int done = 0;
  while (done < amount) {
    const ssize_t got = ::pread(fdOf(file), out + done, static_cast<size_t>(amount - done),
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SQLITE_IOERR_READ;
    if (got == 0) break;
    done += static_cast<int>(got);
  }
  if (done == amount) return SQLITE_OK;
  // SQLite asks for the missing part of a short read to be zeros.
  std::memset(out + done, 0, static_cast<size_t>(amount - done));
  return SQLITE_IOERR_SHORT_READ;
}

int writeAt(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  const auto* in = static_cast<const char*>(buffer);
  int done = 0;
  while (done < amount) {
    const ssize_t put = ::pwrite(fdOf(file), in + done, static_cast<size_t>(amount - done),
                                 static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    done += static_cast<int>(put);
  }
  return SQLITE_OK;
}

int truncateFile(sqlite3_file* file, sqlite3_int64 size) {
  return ::ftruncate(fdOf(file), static_cast<off_t>(size)) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int syncFile(sqlite3_file* file, int /*flags*/) {
  return ::fsync(fdOf(file)) == 0 ? SQLITE_OK : SQLITE_IOERR_FSYNC;
}

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  struct stat info {};
  if (::fstat(fdOf(file), &info) != 0) return SQLITE_IOERR_FSTAT;
  *size = info.st_size;
  return SQLITE_OK;
}

// The connection is the file's only user.
int lockFile(sqlite3_file* /*file*/, int /*level*/) { return SQLITE_OK; }
int checkReservedLock(sqlite3_file* /*file*/, int* held) {
  *held = 0;
  return SQLITE_OK;
}
int fileControl(sqlite3_file* /*file*/, int /*op*/, void* /*arg*/) { return SQLITE_NOTFOUND; }
int sectorSize(sqlite3_file* /*file*/) { return 4096; }
int deviceCharacteristics(sqlite3_file* /*file*/) { return 0; }

sqlite3_io_methods descriptorMethods() {
  sqlite3_io_methods methods{};
  methods.iVersion = 1;
  methods.xClose = closeFile;
  methods.xRead = readAt;
  methods.xWrite = writeAt;
  methods.xTruncate = truncateFile;
  methods.xSync = syncFile;
  methods.xFileSize = fileSize;
  methods.xLock = lockFile;
  methods.xUnlock = lockFile;
  methods.xCheckReservedLock = checkReservedLock;
  methods.xFileControl = fileControl;
  methods.xSectorSize = sectorSize;
  methods.xDeviceCharacteristics = deviceCharacteristics;
  return methods;
}

const sqlite3_io_methods kMethods = descriptorMethods();

// Only the main database file opens: a journal, a WAL or a temporary file
// would have to be opened by name.
int openFile(sqlite3_vfs* vfs, sqlite3_filename /*name*/, sqlite3_file* file, int flags,
             int* outFlags) {
  file->pMethods = nullptr;
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return SQLITE_CANTOPEN;
  auto* descriptorFile = reinterpret_cast<DescriptorFile*>(file);
  descriptorFile->fd = *static_cast<const int*>(vfs->pAppData);
  file->pMethods = &kMethods;
  if (outFlags != nullptr) *outFlags = flags;
  return SQLITE_OK;
}

// Nothing but the descriptor exists: no journal or WAL to find or remove.
int deleteFile(sqlite3_vfs* /*vfs*/, const char* /*name*/, int /*syncDirectory*/) {
  return SQLITE_OK;
}
int accessFile(sqlite3_vfs* /*vfs*/, const char* /*name*/, int /*flags*/, int* found) {
  *found = 0;
  return SQLITE_OK;
}
int fullPathname(sqlite3_vfs* /*vfs*/, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (size <= 0 || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// Randomness, sleeping and time come from the default VFS.
int randomness(sqlite3_vfs* /*vfs*/, int size, char* out) {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  return base->xRandomness(base, size, out);
}
int sleepFor(sqlite3_vfs* /*vfs*/, int microseconds) {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  return base->xSleep(base, microseconds);
}
int currentTime(sqlite3_vfs* /*vfs*/, double* now) {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  return base->xCurrentTime(base, now);
}
int lastError(sqlite3_vfs* /*vfs*/, int /*size*/, char* /*out*/) { return 0; }

}  // namespace

DescriptorVfs::DescriptorVfs(int fd) : fd_(fd) {
  vfs_.iVersion = 1;
  vfs_.szOsFile = sizeof(DescriptorFile);
  vfs_.mxPathname = 512;
  vfs_.pAppData = &fd_;
  vfs_.xOpen = openFile;
  vfs_.xDelete = deleteFile;
  vfs_.xAccess = accessFile;
  vfs_.xFullPathname = fullPathname;
  vfs_.xRandomness = randomness;
  vfs_.xSleep = sleepFor;
  vfs_.xCurrentTime = currentTime;
  vfs_.xGetLastError = lastError;
  // One name per live instance: its address.
  name_ = platform::concat("quorvane-descriptor-", reinterpret_cast<std::uintptr_t>(this));
  vfs_.zName = name_.c_str();
  if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) name_.clear();
}

DescriptorVfs::~DescriptorVfs() {
  if (!name_.empty()) sqlite3_vfs_unregister(&vfs_);
}

}  // namespace quorvane::database
