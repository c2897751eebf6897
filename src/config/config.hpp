#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.hpp"
#include "platform/result.hpp"

namespace quorvane::config {

using platform::Result;

// Authelia's SMTP notifier settings, copied only when an address is set.
struct SMTPConfig {
  std::string Address;
  std::string Username;
  std::string Password;
  std::string Sender;
  bool Enabled = false;
};

// An extra attribute the users file may hold, as Authelia's configuration
// declares it under authentication_backend.file.extra_attributes.
struct ExtraAttributeDeclaration {
  enum class ValueType { String, Integer, Boolean };
  std::string Name;
  ValueType Type = ValueType::String;
  bool MultiValued = false;
  bool operator==(const ExtraAttributeDeclaration&) const = default;
};
using ExtraAttributeDeclarations = std::vector<ExtraAttributeDeclaration>;

// The value_type as Authelia's configuration spells it: "string",
// "integer" or "boolean".
std::string_view valueTypeName(ExtraAttributeDeclaration::ValueType type);

// Authelia's authentication_backend.file.search: with either set, Authelia
// refuses users files whose names and e-mail addresses could be mistaken for
// one another (see users/search_rules).
struct SearchSettings {
  bool CaseInsensitive = false;  // key case_insensitive
  bool Email = false;            // key email
  bool operator==(const SearchSettings&) const = default;
};

// Where Authelia keeps second factors, sign-ins and bans: its storage
// section. Only what the service needs to know is read (never the
// encryption key: Authelia's program reads that itself).
struct StorageSettings {
  enum class Kind { none, local, postgres, mysql };
  Kind Type = Kind::none;
  std::string LocalPath;  // storage.local.path
  bool operator==(const StorageSettings&) const = default;
};

// "local", "postgres", "mysql" or "none".
std::string_view storageKindName(StorageSettings::Kind kind);

// What of Authelia's configuration decides which users files it takes (the
// search settings and the extra attributes it declares), and where it keeps
// what it knows about users outside that file (its storage).
struct UsersFileSettings {
  SearchSettings Search;
  ExtraAttributeDeclarations ExtraAttributes;
  StorageSettings Storage;
  bool operator==(const UsersFileSettings&) const = default;
};

// Where the service read Authelia's session secret from, as the start-up
// message names it.
inline constexpr const char* kSecretFromConfig = "session.secret from Authelia config";
inline constexpr const char* kSecretFromFile = "session.secret from AUTHELIA_SESSION_SECRET_FILE";

// Every setting of one run, built once at start and read-only afterwards.
// SessionSecret is a credential: nothing prints or serialises it.
struct Config {
  std::string AutheliaConfigPath;
  std::string AutheliaBinaryPath;
  // session.secret as Authelia reads it: from its configuration file (after
  // its template filter when X_AUTHELIA_CONFIG_FILTERS names "template"),
  // else from the file AUTHELIA_SESSION_SECRET_FILE names, trailing newlines
  // removed.
  std::string SessionSecret;
  // kSecretFromConfig or kSecretFromFile; empty without a secret.
  std::string SessionSecretOrigin;
  // Why no secret was read although a source names one (a secret file that
  // cannot be read, a template the service cannot evaluate); empty otherwise.
  std::string SessionSecretProblem;
  SMTPConfig SMTP;
  std::string UserDatabasePath;
  std::string DatabasePath;
  std::string ListenAddr;
  std::string LogLevel;
  bool WatchEnabled = false;
  // The web address of Authelia's login portal for the welcome mail:
  // QUORVANE_PORTAL_URL, else the first session.cookies[].authelia_url.
  std::string PortalURL;
  // How many runs of Authelia's hash command may be under way at once:
  // QUORVANE_HASH_WORKERS, else the number of cores; either way capped so
  // that that many runs at Authelia's default cost (64 MiB each) stay under a
  // quarter of the machine's memory.
  std::size_t HashWorkers = 1;
  // The extra attributes the API accepts, as Authelia declares them.
  ExtraAttributeDeclarations ExtraAttributes;
  // Rows of audit_log and of sync_logs older than this many days are
  // deleted once a day: QUORVANE_AUDIT_RETENTION_DAYS and
  // QUORVANE_SYNC_LOG_RETENTION_DAYS; 0, the default, keeps every row.
  std::int64_t AuditRetentionDays = 0;
  std::int64_t SyncLogRetentionDays = 0;
  // authentication_backend.file.search.
  SearchSettings Search;
  // Authelia's storage section (local path or database kind).
  StorageSettings Storage;
  // QUORVANE_USERNAME_REUSE_DAYS: a username deleted fewer days ago than
  // this is not given to a new user unless the request says "reuse": true;
  // 0, the default, turns the protection off (the reuse is only noted).
  std::int64_t UsernameReuseDays = 0;
  // Warnings about reading Authelia's configuration for the start to print
  // (template actions left unevaluated, a secret given twice).
  std::vector<std::string> Warnings;
  // QUORVANE_TRUSTED_PROXIES: the reverse proxies whose X-Forwarded-For
  // names the client address; empty (the default) trusts none.
  std::vector<platform::IpRange> TrustedProxies;
};

// The part of Authelia's configuration file that is read.
struct AutheliaConfig {
  struct {
    std::string Secret;
  } Session;
  struct {
    struct {
      std::string Path;
      bool Watch = false;
      // Read leniently: a declaration Authelia would refuse (a value_type
      // other than string, integer or boolean) is left out, never an error.
      ExtraAttributeDeclarations ExtraAttributes;
      SearchSettings Search;
    } File;
  } AuthenticationBackend;
  StorageSettings Storage;  // read leniently: never an error
  struct {
    struct {
      std::string Address;
      std::string Username;
      std::string Password;
      std::string Sender;
    } SMTP;
  } Notifier;
  std::string FirstPortalURL;  // read leniently: never an error
  // Why template actions were left unevaluated (applyTemplateFilter).
  std::vector<std::string> TemplateNotes;
};

// Defaults, environment, "config.yml" in the working directory, Authelia's
// configuration (configPath, or discovered when empty) and the Authelia program.
Result<Config> Load(const std::string& configPath);

std::string getEnv(const char* key, const std::string& defaultValue);

// The hash workers for a QUORVANE_HASH_WORKERS value ("" when unset), the
// machine's cores and its memory in bytes: the value, or the cores when it is
// empty, capped so that workers × 64 MiB < memory / 4, and at least 1. An
// error when the value is not a whole number from 1.
Result<std::size_t> hashWorkers(const std::string& value, std::size_t cores,
                                std::uint64_t memoryBytes);
// The days of a retention setting's value ("" when unset): a whole number
// from 0 (keep every row), at most six digits. An error names the variable.
// QUORVANE_USERNAME_REUSE_DAYS is read the same way (zeroMeans: what 0 does).
Result<std::int64_t> retentionDays(const char* variable, const std::string& value,
                                   std::string_view zeroMeans = "keeps every row");
// The ranges of a QUORVANE_TRUSTED_PROXIES value: addresses or CIDR ranges
// separated by commas or blanks. An error names the value and the entry.
Result<std::vector<platform::IpRange>> trustedProxies(const std::string& value);
Result<std::string> discoverAutheliaConfig(const std::string& configPath);
// Reads the file, through Authelia's template filter when
// X_AUTHELIA_CONFIG_FILTERS names it.
Result<AutheliaConfig> parseAutheliaConfig(const std::string& configPath);
// The settings that decide which users files Authelia takes, as
// parseAutheliaConfig reads them.
Result<UsersFileSettings> readUsersFileSettings(const std::string& configPath);
Result<std::string> findAutheliaBinary();

// The places searched for Authelia's configuration, in order; workingDir is
// empty when it cannot be determined.
std::vector<std::string> configCandidates(const std::string& workingDir);

// The places searched for the Authelia program after its own name, in order.
std::vector<std::string> binaryCandidates(const std::string& pathVariable);

}  // namespace quorvane::config
