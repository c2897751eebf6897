#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authelia/program.hpp"
#include "platform/result.hpp"

namespace quorvane::authelia {

// One security key as "storage user webauthn list" prints it.
struct WebAuthnKey {
  std::string id;
  std::string kid;
  std::string description;
};

// One active regulation ban as "storage bans user list" prints it.
struct UserBan {
  std::string id;
  std::string username;
  std::string expires;  // "never" or "2006-01-02 15:04:05" in Authelia's local time
  std::string source;
  std::string reason;
};

// Authelia's storage commands, run with the configuration Authelia itself
// reads (its storage settings and storage.encryption_key come from there;
// a key named by AUTHELIA_STORAGE_ENCRYPTION_KEY_FILE reaches the program
// through the environment it inherits). Nothing secret is ever on the argv.
// Each error names the step that failed and quotes the program's message.
class StorageCommands {
 public:
  StorageCommands(const Program& program, std::string configPath)
      : program_(program), configPath_(std::move(configPath)) {}

  // Removes the user's TOTP configuration: true when one was removed, false
  // when the user had none.
  platform::Result<bool> deleteTotp(std::string_view username) const;
  // The user's security keys (none: an empty list).
  platform::Result<std::vector<WebAuthnKey>> listWebAuthn(std::string_view username) const;
  // Removes every security key of the user.
  platform::Status deleteAllWebAuthn(std::string_view username) const;
  // The active bans of every user; none when this Authelia has no bans
  // commands (before 4.39).
  platform::Result<std::optional<std::vector<UserBan>>> listUserBans() const;
  // Revokes the user's active bans: how many were revoked; none when this
  // Authelia has no bans commands. A row whose result is FAILURE is an error.
  platform::Result<std::optional<std::size_t>> revokeUserBans(std::string_view username) const;

 private:
  struct Run {
    bool ok = false;
    std::string output;
    std::string failure;  // "exit status 1" and the like
  };
  // Runs the command with --config; the username, when given, last after "--".
  Run run(std::vector<std::string> args,
          std::optional<std::string_view> username = std::nullopt) const;

  const Program& program_;
  std::string configPath_;
};

// The parsing of the program's answers, apart for the tests.

// True when the output of a failed "totp delete" says the user has no TOTP
// configuration (storage.ErrNoTOTPConfiguration), not that storage failed.
bool saysNoTotpConfiguration(std::string_view output, std::string_view username);
// True when the output says the user has no WebAuthn credentials.
bool saysNoWebAuthnCredentials(std::string_view output, std::string_view username);
// True when the program does not know the bans commands (Authelia before 4.39).
bool saysUnknownBansCommand(std::string_view output);
// The table rows after the header line that starts with firstColumn, cut at
// the columns' offsets in the header (text/tabwriter aligns every cell of a
// column on its header; the last column takes the rest of the line). An
// error when there is no such header.
platform::Result<std::vector<std::vector<std::string>>> readTable(
    std::string_view output, const std::vector<std::string_view>& columns);
platform::Result<std::vector<WebAuthnKey>> parseWebAuthnList(std::string_view output);
platform::Result<std::vector<UserBan>> parseUserBans(std::string_view output);
// The number of revoked bans; an error naming each FAILURE row. Authelia
// has printed two forms: a table (ID, Username, Result, Information; only
// SUCCESS and SKIPPED rows are done) and, earlier, a line per ban beginning
// with REVOKED, SKIPPED or ERROR and a tab (nothing at all without bans).
platform::Result<std::size_t> parseRevokeResult(std::string_view output);

}  // namespace quorvane::authelia
