#pragma once

#include <sqlite3.h>

#include <string>

namespace quorvane::database {

// An SQLite VFS whose one file is an open descriptor: a connection opened
// with it reads and writes that descriptor and never opens anything by name.
// For a file created in a directory another account may write (with
// O_EXCL | O_NOFOLLOW): opened again by its name, it could be a link or
// another file put in its place. It keeps no journal and takes no lock, so a
// connection must run with journal_mode OFF and be the file's only user.
// Registered while this lives; every connection that uses it must be closed
// before it ends.
class DescriptorVfs {
 public:
  explicit DescriptorVfs(int fd);
  DescriptorVfs(const DescriptorVfs&) = delete;
  DescriptorVfs& operator=(const DescriptorVfs&) = delete;
  ~DescriptorVfs();

  // The name to give sqlite3_open_v2; empty when it could not be registered.
  const std::string& name() const { return name_; }

 private:
  sqlite3_vfs vfs_{};
  std::string name_;
  int fd_;
};

}  // namespace quorvane::database
