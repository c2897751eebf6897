#include "bootstrap/bootstrap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "auth/middleware.hpp"
#include "authelia/attributes_json.hpp"
#include "authelia/users_file.hpp"
#include "database/database.hpp"
#include "database/group_list.hpp"
#include "database/users.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "sync/saved_state.hpp"

namespace quorvane::bootstrap {
namespace {

using platform::concat;
using platform::wrap;

// A link counts as something there, even a dangling one: it is refused when
// read, never followed.
bool nothingAt(const std::string& path) {
  struct stat info {};
  return path.empty() || (::lstat(path.c_str(), &info) != 0 && errno == ENOENT);
}

platform::Status writeUsers(database::Handle& db, const std::vector<authelia::UserEntry>& users) {
  auto import = database::UserImport::begin(db);
  if (!import) return import.error();
  for (const auto& user : users) {
    const std::string groups = database::writeGroupList(user.groups);
    // Kept as the file has them, extra names Authelia does not declare too:
    // the import checks nothing that it did not check before.
    const std::string attributes =
        user.attributes.empty() ? std::string() : authelia::attributesToJson(user.attributes);
    auto ok = import->put({user.username, user.displayName, user.email, user.password, groups,
                           user.disabled, attributes});
    if (!ok) return wrap(concat("failed to import user ", user.username), ok.error());
  }
  return import->commit();
}

}  // namespace

platform::Result<bool> importExistingUsers(database::Handle& db,
                                           const std::string& userDatabasePath) {
  if (nothingAt(userDatabasePath)) return false;
  auto saved = sync::loadSavedState(db);
  const auto state = saved ? sync::writtenState(*saved, userDatabasePath)
                           : platform::Result<std::optional<authelia::UsersState>>(saved.error());
  if (!state) {
    // Which entries of the file are ours is unknown: taken in, users deleted
    // through the API before the last sync would come back.
    platform::printLine(concat("⚠ Did not import ", platform::baseNameOf(userDatabasePath), ": ",
                               state.error().message(),
                               "; the users file is regenerated from the database"));
    return true;
  }
  const auto& written = *state;
  auto read = authelia::readUsersFileAt(userDatabasePath);
  if (read.sourceFailed) return wrap("failed to read user database", read.users.error());
  auto& users = read.users;
  if (!users) return wrap("failed to parse user database YAML", users.error());
  auto stored = database::userDigests(db);
  if (!stored) return wrap("failed to read stored users", stored.error());

  const size_t listed = users->size();
  std::erase_if(*users, [&](const authelia::UserEntry& user) {
    if (!written || !written->wrote(user.username, user.password)) return false;
    const auto found = stored->find(user.username);
    return found == stored->end() || found->second != user.password;
  });
  const size_t superseded = listed - users->size();
  std::unordered_set<std::string_view> inFile;
  for (const auto& user : *users) inFile.insert(user.username);
  const bool onlyInDatabase = std::any_of(stored->begin(), stored->end(), [&](const auto& entry) {
    return !inFile.contains(entry.first);
  });

  if (auto ok = writeUsers(db, *users); !ok) return ok.error();
  if (!users->empty()) {
    platform::printLine(concat("✓ Imported ", users->size(), " existing users from ",
                               platform::baseNameOf(userDatabasePath)));
  }
  if (superseded > 0) {
    platform::printLine(concat("⚠ Kept ", superseded, " users of ",
                               platform::baseNameOf(userDatabasePath),
                               " out of the import: changed through the API since its last sync"));
  }
  return superseded > 0 || onlyInDatabase;
}

platform::Result<RunOutcome> Run(const config::Config& cfg) {
  auto db = database::Init(cfg.DatabasePath);
  if (!db) return wrap("database initialization failed", db.error());
  platform::Result<RunOutcome> outcome = RunOutcome{};
  auth::SessionSecret secret{cfg.SessionSecret};
  if (!cfg.SessionSecretOrigin.empty()) secret.origin = cfg.SessionSecretOrigin;
  secret.problem = cfg.SessionSecretProblem;
  if (auto seeded = auth::seedAdmin(**db, secret); !seeded) {
    outcome = wrap("admin seeding failed", seeded.error());
  } else if (auto moved = sync::moveLegacyState(**db, cfg.UserDatabasePath); !moved) {
    outcome = wrap("user import failed", moved.error());
  } else if (auto imported = importExistingUsers(**db, cfg.UserDatabasePath); !imported) {
    outcome = wrap("user import failed", imported.error());
  } else {
    outcome = RunOutcome{*imported};
  }
  (*db)->close();
  return outcome;
}

}  // namespace quorvane::bootstrap
