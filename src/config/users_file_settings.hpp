#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "platform/mutex.hpp"

namespace quorvane::config {

// The settings of Authelia's configuration that decide which users files it
// takes (the search settings and the extra attribute declarations), kept in
// step with the file while the service runs: an administrator may change
// them and restart Authelia, and the service's rules must follow. Safe for
// any thread.
class UsersFileSettingsSource {
 public:
  // Watches Authelia's configuration at path, whose content gave initial.
  UsersFileSettingsSource(std::string path, UsersFileSettings initial);
  // Settings that never change (no file to watch).
  explicit UsersFileSettingsSource(UsersFileSettings fixed);

  // The settings now. Cheap: the file is read again only when its
  // modification time, size or inode differ from those of the last read
  // (a stat otherwise). The log says what changed; a file that cannot be
  // read or parsed keeps the last settings, and the log says why, once per
  // change of the file.
  std::shared_ptr<const UsersFileSettings> current();

  // What changed between two settings, for the log: "search.email false →
  // true; extra attribute "level" added (integer)"; empty when nothing did.
  static std::string describeChange(const UsersFileSettings& before,
                                    const UsersFileSettings& after);

 private:
  struct Stamp {
    timespec modified{};
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const Stamp& other) const;
  };
  static std::optional<Stamp> stampOf(const std::string& path);

  std::string path_;  // empty: fixed settings
  platform::Mutex mutex_;
  std::optional<Stamp> stamp_ GUARDED_BY(mutex_);
  std::shared_ptr<const UsersFileSettings> settings_ GUARDED_BY(mutex_);
};

}  // namespace quorvane::config
