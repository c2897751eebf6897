/*
 * Wraps POSIX file calls so that a failure comes back as an error naming the operation and the
 * path, and works out paths as plain text without asking the file system. The readers build on one
 * another: readFile opens the file and hands the descriptor to readRest, which calls readSome
 * until it reports 0 bytes. makeDirectories climbs with directoryOf to a parent that exists, then
 * creates the missing levels as the recursion returns.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/text.hpp"

namespace quorvane::platform {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int FileDescriptor::close() {
  const int result = ::close(fd_);
  // Forgotten even when close failed, so the destructor does not close a number the system may
  // since have given to another file.
  fd_ = -1;
  return result;
}

Status writeAll(int fd, const std::string& path, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // Interrupted before a byte was written: text has not advanced, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return Error(pathErrorText("write", path, errno));
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return success();
}

Result<std::size_t> readSome(int fd, const std::string& path, std::span<char> buffer) {
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Error(pathErrorText("read", path, errno));
  }
}

Result<std::string> readRest(int fd, const std::string& path) {
  std::string content;
  char buffer[65536];
  while (true) {
    auto got = readSome(fd, path, buffer);
    if (!got) return got.error();
    if (*got == 0) return content;
    content.append(buffer, *got);
  }
}

Result<std::string> readFile(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return Error(pathErrorText("open", path, errno));
  return readRest(file.get(), path);
}

Result<FileDescriptor> openRegularFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return Error(pathErrorText("open", path, errno));
  // The type is asked of the open descriptor, not of the path, so it describes the very file that
  // was opened even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Error(pathErrorText("stat", path, errno));
  if (S_ISDIR(info.st_mode)) return Error(pathErrorText("read", path, EISDIR));
  if (!S_ISREG(info.st_mode)) return Error(concat("open ", path, ": not a regular file"));
  return file;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing to keep
    } else if (part == "..") {
      // A ".." cancels the name before it. With none left it is kept in a relative path and
      // dropped at the root: "a/../../b" gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string directoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the part that is cleaned: for "/x.db" that leaves "/", where an empty text
  // would become ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseNameOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  // A path of slashes alone has been cut down to "/", which is returned as it is; the last line
  // would make it empty.
  if (slash == std::string_view::npos || path.size() == 1)
    return std::string(path.empty() ? "." : path);
  return std::string(path.substr(slash + 1));
}

}  // namespace quorvane::platform

#include <sys/stat.h>

namespace quorvane::platform {

Status makeDirectories(const std::string& path, unsigned mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return success();
    return Error(pathErrorText("mkdir", path, ENOTDIR));
  }
  const std::string parent = directoryOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto ok = makeDirectories(parent, mode); !ok) return ok;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    const int failure = errno;
    // The directory may exist by now: another process made it since the first look, or path ends
    // in a slash ("a/b/") and the call for its parent "a/b" made it.
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return success();
    return Error(pathErrorText("mkdir", path, failure));
  }
  return success();
}

}  // namespace quorvane::platform
