/*
 * Keeps one shared, immutable set of settings in step with a file. Each call of current() compares
 * the file's stamp with the stored one and reads the file again when they differ. describeChange
 * then decides whether the new settings replace the old ones, and supplies the text for the log.
 * The mutex is held through all of this, so other callers wait while the file is read.
 */
#include "config/users_file_settings.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::config {
namespace {

using platform::concat;

std::string_view word(bool value) { return value ? "true" : "false"; }

std::string describe(const ExtraAttributeDeclaration& declaration) {
  return concat(valueTypeName(declaration.Type), declaration.MultiValued ? ", multi-valued" : "");
}

// The pointer refers into declarations and is valid as long as that container is neither changed
// nor destroyed; null when no declaration has the name.
const ExtraAttributeDeclaration* find(const ExtraAttributeDeclarations& declarations,
                                      const std::string& name) {
  const auto found =
      std::find_if(declarations.begin(), declarations.end(),
                   [&](const ExtraAttributeDeclaration& d) { return d.Name == name; });
  return found == declarations.end() ? nullptr : &*found;
}

}  // namespace

// The inode tells apart a file that was replaced by another of the same size and time.
bool UsersFileSettingsSource::Stamp::operator==(const Stamp& other) const {
  return modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         size == other.size && inode == other.inode;
}

// stampOf must use the member path_, which is declared before stamp_ and so already set; the
// parameter has been moved from.
UsersFileSettingsSource::UsersFileSettingsSource(std::string path, UsersFileSettings initial)
    : path_(std::move(path)),
      stamp_(stampOf(path_)),
      settings_(std::make_shared<const UsersFileSettings>(std::move(initial))) {}

// path_ stays empty, which current() takes as the sign to skip the file.
UsersFileSettingsSource::UsersFileSettingsSource(UsersFileSettings fixed)
    : settings_(std::make_shared<const UsersFileSettings>(std::move(fixed))) {}

// None when stat fails. Two failures in a row compare equal, so a file that stays absent is not
// read again on each call.
std::optional<UsersFileSettingsSource::Stamp> UsersFileSettingsSource::stampOf(
    const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Stamp{info.st_mtim, info.st_size, info.st_ino};
}

std::shared_ptr<const UsersFileSettings> UsersFileSettingsSource::current() {
  platform::MutexLock lock(mutex_);
  if (path_.empty()) return settings_;
  const auto stamp = stampOf(path_);
  if (stamp == stamp_) return settings_;
  // Stored before the read: a write that comes during the read alters the stamp and causes another
  // read, and a failed read is not repeated until the file changes.
  stamp_ = stamp;
  auto read = readUsersFileSettings(path_);
  if (!read) {
    platform::log(
        concat("Authelia's configuration changed but cannot be read; its users file "
               "rules stay as they were: ",
               read.error().message()));
    return settings_;
  }
  const std::string change = describeChange(*settings_, *read);
  // The description is also the test for a change. A setting that describeChange does not compare
  // would not be taken over when it changes alone.
  if (change.empty()) return settings_;
  platform::log(concat("Authelia's configuration changed: ", change));
  // A new object replaces the old one, so callers still holding the earlier pointer keep a
  // consistent set.
  settings_ = std::make_shared<const UsersFileSettings>(std::move(*read));
  return settings_;
}

std::string UsersFileSettingsSource::describeChange(const UsersFileSettings& before,
                                                    const UsersFileSettings& after) {
  std::string out;
  const auto add = [&](const std::string& part) {
    if (!out.empty()) out += "; ";
    out += part;
  };
  if (before.Search.CaseInsensitive != after.Search.CaseInsensitive) {
    add(concat("search.case_insensitive ", word(before.Search.CaseInsensitive), " → ",
               word(after.Search.CaseInsensitive)));
  }
  if (before.Search.Email != after.Search.Email) {
    add(concat("search.email ", word(before.Search.Email), " → ", word(after.Search.Email)));
  }
  if (!(before.Storage == after.Storage)) {
    add(concat("storage ", storageKindName(before.Storage.Type), " ",
               platform::quoted(before.Storage.LocalPath), " → ",
               storageKindName(after.Storage.Type), " ",
               platform::quoted(after.Storage.LocalPath)));
  }
  // Finds additions and changes; the second loop finds removals. Matching is by name, so a renamed
  // attribute shows as one added and one removed, and a mere change of order yields nothing.
  for (const auto& declared : after.ExtraAttributes) {
    const auto* previous = find(before.ExtraAttributes, declared.Name);
    if (previous == nullptr) {
      add(concat("extra attribute ", platform::quoted(declared.Name), " added (",
                 describe(declared), ")"));
    } else if (!(*previous == declared)) {
      add(concat("extra attribute ", platform::quoted(declared.Name), " ", describe(*previous),
                 " → ", describe(declared)));
    }
  }
  for (const auto& declared : before.ExtraAttributes) {
    if (find(after.ExtraAttributes, declared.Name) == nullptr) {
      add(concat("extra attribute ", platform::quoted(declared.Name), " removed"));
    }
  }
  return out;
}

}  // namespace quorvane::config
