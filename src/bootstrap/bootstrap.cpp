#include "bootstrap/bootstrap.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "auth/middleware.hpp"
#include "authelia/users_file.hpp"
#include "database/database.hpp"
#include "database/group_list.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::bootstrap {
namespace {

using platform::concat;
using platform::wrap;

bool nothingAt(const std::string& path) {
  struct stat info{};
  return path.empty() || (::stat(path.c_str(), &info) != 0 && errno == ENOENT);
}

platform::Status writeUsers(database::Handle& db, const std::vector<authelia::UserEntry>& users) {
  auto transaction = db.begin();
  if (!transaction) return wrap("failed to begin transaction", transaction.error());
  auto statement = transaction->prepare(
      "INSERT OR REPLACE INTO users (username, displayname, email, password_hash, groups, "
      "disabled) VALUES (?, ?, ?, ?, ?, ?)");
  if (!statement) return wrap("failed to prepare statement", statement.error());
  for (const auto& user : users) {
    const std::string groups = database::writeGroupList(user.groups);
    statement->reset();
    auto ok = statement->bind({user.username, user.displayName, user.email, user.password, groups,
                               database::boolParam(user.disabled)});
    if (ok) {
      if (auto stepped = statement->step(); !stepped) ok = stepped.error();
    }
    if (!ok) return wrap(concat("failed to import user ", user.username), ok.error());
  }
  if (auto ok = transaction->commit(); !ok) return wrap("failed to commit transaction", ok.error());
  return platform::success();
}

}  // namespace

platform::Status importExistingUsers(database::Handle& db, const std::string& userDatabasePath) {
  if (nothingAt(userDatabasePath)) return platform::success();
  const auto content = platform::readFile(userDatabasePath);
  if (!content) return wrap("failed to read user database", content.error());
  const auto users = authelia::readUsersFile(*content);
  if (!users) return wrap("failed to parse user database YAML", users.error());
  if (auto ok = writeUsers(db, *users); !ok) return ok;
  if (!users->empty()) {
    platform::printLine(concat("✓ Imported ", users->size(), " existing users from ",
                               platform::baseNameOf(userDatabasePath)));
  }
  return platform::success();
}

platform::Status Run(const config::Config& cfg) {
  auto db = database::Init(cfg.DatabasePath);
  if (!db) return wrap("database initialization failed", db.error());
  platform::Status outcome = auth::seedAdmin(**db, cfg.SessionSecret);
  if (!outcome) {
    outcome = wrap("admin seeding failed", outcome.error());
  } else if (auto imported = importExistingUsers(**db, cfg.UserDatabasePath); !imported) {
    outcome = wrap("user import failed", imported.error());
  }
  (*db)->close();
  return outcome;
}

}  // namespace quorvane::bootstrap
