#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authelia/program.hpp"
#include "config/users_file_settings.hpp"
#include "database/handle.hpp"
#include "platform/result.hpp"

namespace quorvane::users {

// Something the service could not learn about a user: Authelia's storage
// is not a local SQLite file, or its schema version is not known here.
// Each part of the state is either known or not.
template <typename T>
using Known = std::optional<T>;

struct SecurityKeyState {
  std::string description;
  std::optional<std::string> createdAt;   // RFC 3339; none when only the program listed it
  std::optional<std::string> lastUsedAt;  // RFC 3339; none: never used (or not known)
};

struct LockOut {
  std::optional<std::string> until;  // none: until revoked
  std::string reason;
  std::string source;
};

// What Authelia keeps about a user outside the users file.
struct SecondFactorState {
  std::string storage;  // "local", "postgres", "mysql" or "none"
  Known<bool> totpConfigured;
  std::optional<std::string> totpSince;
  Known<std::vector<SecurityKeyState>> securityKeys;
  // "unknown", "unavailable" (Authelia before 4.39 has no bans), "none" or "locked".
  std::string lockOutState = "unknown";
  std::optional<LockOut> lockOut;
  Known<std::optional<std::string>> lastSignIn;  // known: the time, or none when never
};

struct SecondFactorReset {
  bool totpRemoved = false;
  std::size_t securityKeysRemoved = 0;
};

// Second factors, lock-outs and the clean-up after a deletion: what Authelia
// keeps about a user in its storage, read from its SQLite file (read-only)
// and changed only through Authelia's own program. Built once, then only
// read, by any number of threads.
class SecondFactors {
 public:
  // settings: Authelia's configuration as it is now (its storage section);
  // configPath: the file Authelia's program is given with --config.
  SecondFactors(database::HandlePtr db, std::shared_ptr<const authelia::Program> program,
                std::shared_ptr<config::UsersFileSettingsSource> settings, std::string configPath);

  // The state of a user of the table; "User not found" (notFound) otherwise.
  platform::Result<SecondFactorState> state(std::string_view username) const;
  // Removes the user's TOTP configuration and every security key through
  // Authelia's program; audited. An error names the step that failed and
  // what was removed before it.
  platform::Result<SecondFactorReset> reset(std::string_view username,
                                            std::string_view actor) const;
  // Revokes the user's bans; audited. Authelia before 4.39 has none: a
  // conflict saying that the feature is unavailable.
  platform::Result<std::size_t> unlock(std::string_view username, std::string_view actor) const;

  // Runs the clean-ups of deleted users whose deletion the users file on disk
  // already holds (their sync_logs row is at most coveredLogId): removes their
  // second factors and revokes their bans. True when none of them failed.
  // While Authelia's configuration names no storage they wait, saying why,
  // untried and not retried: the program would refuse each alike.
  bool runCleanups(std::int64_t coveredLogId) const;

 private:
  platform::Status cleanUp(std::string_view username) const;

  database::HandlePtr db_;
  std::shared_ptr<const authelia::Program> program_;
  std::shared_ptr<config::UsersFileSettingsSource> settings_;
  std::string configPath_;
};

}  // namespace quorvane::users
