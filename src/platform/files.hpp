#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/result.hpp"

namespace quorvane::platform {

// An open file descriptor, closed when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and returns what close returned: a late write error shows up
  // here.
  int close();

 private:
  int fd_;
};

// Writes all of text, through short writes and interruptions. Errors read
// "write PATH: reason".
Status writeAll(int fd, const std::string& path, std::string_view text);

// Reads what is there, up to buffer's size, through interruptions: how many
// bytes (0 at the end). Errors read "read PATH: reason".
Result<std::size_t> readSome(int fd, const std::string& path, std::span<char> buffer);

// What is left to read of an open file, up to its end. Errors read "read PATH: reason".
Result<std::string> readRest(int fd, const std::string& path);
// The whole content of a file. Errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> readFile(const std::string& path);

// Opens a file for reading only when it is a regular file, without following
// a link at the path's last element and without waiting on a FIFO: for files
// in a directory another account may write, where a link could lead to any
// file of ours and a FIFO would block for good. Errors read "open PATH: too
// many levels of symbolic links", "open PATH: not a regular file" or, for a
// directory, "read PATH: is a directory".
Result<FileDescriptor> openRegularFile(const std::string& path);

// Cleans a slash-separated path lexically: repeated slashes, "." elements and
// ".." after a name are removed; "" becomes ".".
std::string cleanPath(std::string_view path);

// The directory part of a path, cleaned: "var/data/x.db" → "var/data",
// "x.db" → ".", "/x.db" → "/".
std::string directoryOf(std::string_view path);

// The last element of a path: "/etc/authelia/users.yml" → "users.yml".
std::string baseNameOf(std::string_view path);

}  // namespace quorvane::platform

namespace quorvane::platform {

// Creates a directory and its missing parents with the given permission bits
// (before the umask); an existing directory is fine. Errors read "mkdir PATH: reason".
Status makeDirectories(const std::string& path, unsigned mode);

}  // namespace quorvane::platform
