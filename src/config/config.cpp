/*
 * Builds the settings of one run from the environment, an optional config.yml and Authelia's own
 * configuration, and finds the Authelia program. Load drives it: environment values come first,
 * config.yml may replace three of them, then Authelia's file is located, templated if asked,
 * parsed and copied over, and the program is looked up last. Authelia's file is read in a strict
 * half (readAuthelia), whose first error ends the load, and a lenient half, which falls back to
 * empty values. hashWorkers, retentionDays and the candidate lists take their inputs as arguments
 * instead of asking the machine, so chosen values can be passed in.
 */
#include "config/config.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <climits>
#include <cstdlib>
#include <optional>

#include "config/config_template.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/yaml_fields.hpp"

namespace quorvane::config {
namespace {

using platform::concat;
using platform::Error;
namespace yaml = platform::yaml;

constexpr const char* kDefaultDatabasePath = "quorvane.db";
constexpr const char* kDefaultListenAddr = "127.0.0.1:8080";
constexpr const char* kDefaultLogLevel = "info";
// The memory one run of Authelia's hash command takes at its default cost.
constexpr std::uint64_t kHashRunBytes = 64ULL << 20;

// stat follows links, so a dangling link counts as missing, and so does a path that cannot be
// examined for another reason, such as a directory without search permission.
bool pathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Empty when getcwd fails, for example because the directory was removed; configCandidates takes
// an empty text to mean "unknown".
std::string workingDirectory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return "";
  return buffer;
}

// An empty directory would turn the name into a path under the root ("" + "/" + name), so
// configCandidates and binaryCandidates test for an empty working directory or PATH element before
// they call this.
std::string joinPath(const std::string& directory, const std::string& name) {
  return platform::cleanPath(directory + "/" + name);
}

// The optional settings file; a file that cannot be read or does not fit is
// ignored as a whole, silently.
void applySettingsFile(Config& cfg) {
  const auto content = platform::readFile("config.yml");
  if (!content) return;
  const auto document = yaml::parseDocument(*content);
  if (!document || !yaml::expectMapping(*document, "config.Config")) return;
  auto databasePath = yaml::text(yaml::child(*document, "database_path"));
  auto listenAddr = yaml::text(yaml::child(*document, "listen_addr"));
  auto logLevel = yaml::text(yaml::child(*document, "log_level"));
  // All three texts are converted before the first one is assigned. Assigning as they are read
  // would let a bad log_level leave a database_path from the same file in force.
  if (!databasePath || !listenAddr || !logLevel) return;
  // An empty text keeps what Load has already put there from the environment or the default.
  if (!databasePath->empty()) cfg.DatabasePath = *databasePath;
  if (!listenAddr->empty()) cfg.ListenAddr = *listenAddr;
  if (!logLevel->empty()) cfg.LogLevel = *logLevel;
}

// The strict half: the first section or value of the wrong kind ends it with an error. out may be
// partly filled by then, so a caller must discard it on failure, as parseAutheliaConfig does.
platform::Status readAuthelia(const YAML::Node& document, AutheliaConfig& out) {
  if (auto ok = yaml::expectMapping(document, "config.AutheliaConfig"); !ok) return ok;

  const YAML::Node session = yaml::child(document, "session");
  if (auto ok = yaml::expectMapping(session, "config.SessionConfig"); !ok) return ok;
  auto secret = yaml::text(yaml::child(session, "secret"));
  if (!secret) return secret.error();
  out.Session.Secret = *secret;

  const YAML::Node backend = yaml::child(document, "authentication_backend");
  if (auto ok = yaml::expectMapping(backend, "config.AuthenticationBackend"); !ok) return ok;
  const YAML::Node file = yaml::child(backend, "file");
  if (auto ok = yaml::expectMapping(file, "config.FileBackend"); !ok) return ok;
  auto path = yaml::text(yaml::child(file, "path"));
  if (!path) return path.error();
  auto watch = yaml::boolean(yaml::child(file, "watch"));
  if (!watch) return watch.error();
  out.AuthenticationBackend.File.Path = *path;
  out.AuthenticationBackend.File.Watch = *watch;
  const YAML::Node search = yaml::child(file, "search");
  if (auto ok = yaml::expectMapping(search, "config.FileSearch"); !ok) return ok;
  auto byEmail = yaml::boolean(yaml::child(search, "email"));
  if (!byEmail) return byEmail.error();
  auto caseInsensitive = yaml::boolean(yaml::child(search, "case_insensitive"));
  if (!caseInsensitive) return caseInsensitive.error();
  // Filled by position in the order SearchSettings declares its members, case_insensitive before
  // email. Both are bool, so swapping them would still compile.
  out.AuthenticationBackend.File.Search = {*caseInsensitive, *byEmail};

  const YAML::Node notifier = yaml::child(document, "notifier");
  if (auto ok = yaml::expectMapping(notifier, "config.Notifier"); !ok) return ok;
  const YAML::Node smtp = yaml::child(notifier, "smtp");
  if (auto ok = yaml::expectMapping(smtp, "config.SMTPNotifier"); !ok) return ok;
  auto& target = out.Notifier.SMTP;
  // Each pair ties a YAML key to the member it fills, so a further text setting needs only one
  // more pair. The pairs must all have the same type, here a key and a pointer to std::string.
  for (auto [key, field] :
       {std::pair{"address", &target.Address}, std::pair{"username", &target.Username},
        std::pair{"password", &target.Password}, std::pair{"sender", &target.Sender}}) {
    auto value = yaml::text(yaml::child(smtp, key));
    if (!value) return value.error();
    *field = *value;
  }
  return platform::success();
}

// authentication_backend.file.extra_attributes: a mapping of names to
// {value_type, multi_valued}.
ExtraAttributeDeclarations extraAttributes(const YAML::Node& document) {
  const YAML::Node declared = yaml::child(
      yaml::child(yaml::child(document, "authentication_backend"), "file"), "extra_attributes");
  ExtraAttributeDeclarations declarations;
  if (!declared.IsMap()) return declarations;
  using Type = ExtraAttributeDeclaration::ValueType;
  for (const auto& entry : declared) {
    // One unusable declaration is skipped by itself; the others are still taken.
    if (!entry.first.IsScalar() || !entry.second.IsMap()) continue;
    const auto type = yaml::text(yaml::child(entry.second, "value_type"));
    const auto multi = yaml::boolean(yaml::child(entry.second, "multi_valued"));
    if (!type || !multi) continue;
    // Starts as String, so the chain below changes the type only for "integer" and "boolean". Any
    // other text than "string", an empty one included, drops the declaration.
    ExtraAttributeDeclaration declaration{entry.first.Scalar(), Type::String, *multi};
    if (*type == "integer") {
      declaration.Type = Type::Integer;
    } else if (*type == "boolean") {
      declaration.Type = Type::Boolean;
    } else if (*type != "string") {
      continue;
    }
    declarations.push_back(std::move(declaration));
  }
  return declarations;
}

// storage: local (with its path), postgres or mysql, whichever section is a
// mapping; anything else is ignored, never an error (Authelia's own start
// says what is wrong with it).
StorageSettings storageSettings(const YAML::Node& document) {
  // The order of the tests decides when several sections are mappings: local wins over postgres,
  // and postgres over mysql.
  const YAML::Node storage = yaml::child(document, "storage");
  StorageSettings settings;
  const YAML::Node local = yaml::child(storage, "local");
  if (local.IsMap()) {
    const YAML::Node path = yaml::child(local, "path");
    settings.Type = StorageSettings::Kind::local;
    // A path that is no scalar leaves LocalPath empty, while the kind is still local.
    settings.LocalPath = path.IsScalar() ? path.Scalar() : "";
  } else if (yaml::child(storage, "postgres").IsMap()) {
    settings.Type = StorageSettings::Kind::postgres;
  } else if (yaml::child(storage, "mysql").IsMap()) {
    settings.Type = StorageSettings::Kind::mysql;
  }
  return settings;
}

// The first session.cookies[].authelia_url, when it is a text; anything else
// about it is ignored, never an error.
std::string firstPortalUrl(const YAML::Node& document) {
  const YAML::Node cookies = yaml::child(yaml::child(document, "session"), "cookies");
  // The kind is tested before cookies[0] is used, since indexing a mapping would look up a key 0
  // instead of a first element. Later cookies are not consulted, even when the first one has no
  // usable URL.
  if (!cookies.IsSequence() || cookies.size() == 0) return "";
  const YAML::Node url = yaml::child(cookies[0], "authelia_url");
  return url.IsScalar() ? url.Scalar() : "";
}

// The cores this process may run on.
std::size_t usableCores() {
  // The affinity mask can hold fewer cores than the machine has, for instance under taskset or a
  // container's cpuset. The call fails when the kernel's mask is larger than cpu_set_t, and the
  // count of online processors is used instead.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) {
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cores)));
  }
  // sysconf returns -1 on failure; without the lower bound the cast would turn that into an
  // enormous count.
  return static_cast<std::size_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

// 0 means the size is unknown, which hashWorkers answers with a single worker. The factors are
// widened before the multiplication, so a 32-bit long cannot overflow.
std::uint64_t physicalMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// A whole number of at most six digits; none for anything else.
std::optional<std::size_t> wholeNumber(const std::string& value) {
  // The digit limit keeps std::stoul from throwing on a number too large for it, and the digit
  // test turns away "+5", "-1" and " 7", which std::stoul would accept. Leading zeros pass: "007"
  // gives 7.
  constexpr std::size_t kMaxDigits = 6;
  const bool digits =
      !value.empty() && value.size() <= kMaxDigits &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::nullopt;
  return std::stoul(value);
}

// session.secret as Authelia reads it: the configuration's value, else the
// file AUTHELIA_SESSION_SECRET_FILE names (Authelia's secrets source: the
// content with its trailing newlines removed).
void readSessionSecret(const AutheliaConfig& authelia, Config& cfg) {
  const std::string& configured = authelia.Session.Secret;
  const std::string secretFile = getEnv("AUTHELIA_SESSION_SECRET_FILE", "");
  // Tested first, because a text with the marker in it is not empty and would otherwise be taken
  // for the secret. The secret file is not tried in this case.
  if (configured.find(kUnevaluatedAction) != std::string::npos) {
    cfg.SessionSecretProblem =
        "session.secret comes from a template action the service could not evaluate";
    return;
  }
  if (!configured.empty()) {
    if (!secretFile.empty()) {
      cfg.Warnings.push_back(
          "Authelia's configuration sets session.secret and AUTHELIA_SESSION_SECRET_FILE names a "
          "file too, which Authelia refuses; the configuration's value is used");
    }
    cfg.SessionSecret = configured;
    cfg.SessionSecretOrigin = kSecretFromConfig;
    return;
  }
  if (secretFile.empty()) return;
  auto content = platform::readFile(secretFile);
  // An unreadable file is recorded as a problem and does not fail the load; the secret stays
  // empty.
  if (!content) {
    cfg.SessionSecretProblem = concat("AUTHELIA_SESSION_SECRET_FILE: ", content.error().message());
    return;
  }
  while (!content->empty() && content->back() == '\n') content->pop_back();
  cfg.SessionSecret = std::move(*content);
  // A file that holds nothing but newlines ends up as an empty secret, which gets no origin.
  if (!cfg.SessionSecret.empty()) cfg.SessionSecretOrigin = kSecretFromFile;
}

}  // namespace

Result<std::size_t> hashWorkers(const std::string& value, std::size_t cores,
                                std::uint64_t memoryBytes) {
  std::size_t wanted = cores;
  if (!value.empty()) {
    // Text that is no number becomes 0 here, so it shares the error with a literal "0".
    wanted = wholeNumber(value).value_or(0);
    if (wanted == 0) {
      return Error(concat("invalid QUORVANE_HASH_WORKERS ", platform::quoted(value),
                          ": not a whole number from 1"));
    }
  }
  // workers × 64 MiB must stay strictly under a quarter of the memory.
  const std::uint64_t quarter = memoryBytes / 4;
  // Subtracting 1 makes the limit strict. With 2 GiB of memory the quarter is 512 MiB and the cap
  // 7, since 8 runs would take exactly 512 MiB; 16 wanted workers become 7, and 4 stay 4. A
  // quarter of 0 is handled apart because 0 - 1 would wrap round to a huge cap.
  const std::uint64_t cap = quarter == 0 ? 1 : (quarter - 1) / kHashRunBytes;
  // The outer maximum matters on small machines: 256 MiB gives a quarter of 64 MiB and a cap of 0,
  // yet one worker must remain for any hashing to happen.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, cap)));
}

// zeroMeans only completes the error message and has no effect on the number returned.
Result<std::int64_t> retentionDays(const char* variable, const std::string& value,
                                   std::string_view zeroMeans) {
  if (value.empty()) return std::int64_t{0};
  const auto days = wholeNumber(value);
  if (!days) {
    return Error(concat("invalid ", variable, " ", platform::quoted(value),
                        ": not a whole number of days (0 ", zeroMeans, ")"));
  }
  return static_cast<std::int64_t>(*days);
}

// There is no default case, so a compiler can warn when a new enumerator is not handled.
std::string_view valueTypeName(ExtraAttributeDeclaration::ValueType type) {
  switch (type) {
    case ExtraAttributeDeclaration::ValueType::Integer:
      return "integer";
    case ExtraAttributeDeclaration::ValueType::Boolean:
      return "boolean";
    case ExtraAttributeDeclaration::ValueType::String:
      break;
  }
  return "string";
}

Result<std::vector<platform::IpRange>> trustedProxies(const std::string& value) {
  auto ranges = platform::parseIpRanges(value);
  if (!ranges) {
    return Error(concat("invalid QUORVANE_TRUSTED_PROXIES ", platform::quoted(value), ": ",
                        ranges.error().message()));
  }
  return ranges;
}

// A variable that is set but empty counts as unset, so QUORVANE_PORTAL_URL="" still falls back to
// the URL from Authelia's configuration.
std::string getEnv(const char* key, const std::string& defaultValue) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return defaultValue;
  return value;
}

// The order is the priority, as discoverAutheliaConfig takes the first path that exists. For the
// working directory /srv/app the last two entries are /srv/app/configuration.yml and
// /srv/configuration.yml.
std::vector<std::string> configCandidates(const std::string& workingDir) {
  std::vector<std::string> candidates = {
      "/opt/authelia/configuration.yml",
      "/etc/authelia/configuration.yml",
      "/config/configuration.yml",
      "./configuration.yml",
  };
  // Without a known directory both entries fall back to the same relative name; the repetition
  // only costs a second look.
  if (workingDir.empty()) {
    candidates.emplace_back("configuration.yml");
    candidates.emplace_back("configuration.yml");
  } else {
    candidates.push_back(joinPath(workingDir, "configuration.yml"));
    candidates.push_back(
        joinPath(platform::directoryOf(platform::cleanPath(workingDir)), "configuration.yml"));
  }
  return candidates;
}

// A path given explicitly is binding: if it does not exist the result is an error, not a search of
// the usual places. Only existence is checked here, so an unreadable file fails later, in
// parseAutheliaConfig.
Result<std::string> discoverAutheliaConfig(const std::string& configPath) {
  if (!configPath.empty()) {
    if (pathExists(configPath)) return configPath;
    return Error(concat("specified config path does not exist: ", configPath));
  }
  for (const auto& candidate : configCandidates(workingDirectory())) {
    if (pathExists(candidate)) return candidate;
  }
  return Error("could not find Authelia configuration.yml in any known location");
}

Result<AutheliaConfig> parseAutheliaConfig(const std::string& configPath) {
  auto content = platform::readFile(configPath);
  if (!content) return platform::wrap("failed to read config file", content.error());
  AutheliaConfig parsed;
  // Authelia templates the file before it parses the YAML, so must we.
  if (templateFilterEnabled(getEnv("X_AUTHELIA_CONFIG_FILTERS", ""))) {
    auto templated = applyTemplateFilter(*content);
    if (!templated) return platform::wrap("failed to apply the template filter", templated.error());
    *content = std::move(templated->text);
    // The notes travel with the parsed result; Load turns them into warnings, so an action left
    // unevaluated does not by itself stop the start.
    parsed.TemplateNotes = std::move(templated->unevaluated);
  }
  const auto document = yaml::parseDocument(*content);
  if (!document) return platform::wrap("failed to parse YAML", document.error());
  if (auto ok = readAuthelia(*document, parsed); !ok) {
    return platform::wrap("failed to parse YAML", ok.error());
  }
  // The lenient readers run after the strict one has succeeded and return plain values, so from
  // here on nothing is reported as an error.
  parsed.FirstPortalURL = firstPortalUrl(*document);
  parsed.AuthenticationBackend.File.ExtraAttributes = extraAttributes(*document);
  parsed.Storage = storageSettings(*document);
  return parsed;
}

std::string_view storageKindName(StorageSettings::Kind kind) {
  switch (kind) {
    case StorageSettings::Kind::local:
      return "local";
    case StorageSettings::Kind::postgres:
      return "postgres";
    case StorageSettings::Kind::mysql:
      return "mysql";
    case StorageSettings::Kind::none:
      break;
  }
  return "none";
}

// Reads the file afresh on every call, so it sees edits made since Load. The whole file is parsed,
// which means that a mistake in an unrelated section, such as notifier, fails this call too.
Result<UsersFileSettings> readUsersFileSettings(const std::string& configPath) {
  auto parsed = parseAutheliaConfig(configPath);
  if (!parsed) return parsed.error();
  return UsersFileSettings{parsed->AuthenticationBackend.File.Search,
                           parsed->AuthenticationBackend.File.ExtraAttributes, parsed->Storage};
}

// The fixed places come before those from PATH, so a program in /usr/bin wins over one in a
// directory that PATH lists first.
std::vector<std::string> binaryCandidates(const std::string& pathVariable) {
  std::vector<std::string> candidates = {"/usr/local/bin/authelia", "/usr/bin/authelia",
                                         "/opt/authelia/authelia", "./authelia"};
  if (pathVariable.empty()) return candidates;
  size_t start = 0;
  while (true) {
    const size_t colon = pathVariable.find(':', start);
    // For the last element colon is npos, and substr cuts the oversized count down to the rest of
    // the text.
    const std::string element = pathVariable.substr(start, colon - start);
    // An empty PATH element stands for the current directory by convention: "/bin::/sbin" yields
    // /bin/authelia, authelia and /sbin/authelia.
    candidates.push_back(element.empty() ? "authelia" : joinPath(element, "authelia"));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

Result<std::string> findAutheliaBinary() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    // readlink does not terminate the buffer with a null character, so the text must be built from
    // the returned length.
    const std::string own(self, static_cast<size_t>(length));
    if (platform::baseNameOf(own) == "authelia") return own;
  }
  for (const auto& candidate : binaryCandidates(getEnv("PATH", ""))) {
    struct stat info {};
    // One execute bit, whether for owner, group or others, is enough; a file with none is passed
    // over and the search goes on.
    if (::stat(candidate.c_str(), &info) == 0 && (info.st_mode & 0111) != 0) return candidate;
  }
  return Error("authelia binary not found in PATH or common locations");
}

Result<Config> Load(const std::string& configPath) {
  Config cfg;
  cfg.DatabasePath = getEnv("QUORVANE_DB_PATH", kDefaultDatabasePath);
  cfg.ListenAddr = getEnv("QUORVANE_LISTEN_ADDR", kDefaultListenAddr);
  cfg.LogLevel = getEnv("QUORVANE_LOG_LEVEL", kDefaultLogLevel);
  auto workers = hashWorkers(getEnv("QUORVANE_HASH_WORKERS", ""), usableCores(), physicalMemory());
  if (!workers) return workers.error();
  cfg.HashWorkers = *workers;
  auto auditDays =
      retentionDays("QUORVANE_AUDIT_RETENTION_DAYS", getEnv("QUORVANE_AUDIT_RETENTION_DAYS", ""));
  if (!auditDays) return auditDays.error();
  cfg.AuditRetentionDays = *auditDays;
  auto syncLogDays = retentionDays("QUORVANE_SYNC_LOG_RETENTION_DAYS",
                                   getEnv("QUORVANE_SYNC_LOG_RETENTION_DAYS", ""));
  if (!syncLogDays) return syncLogDays.error();
  cfg.SyncLogRetentionDays = *syncLogDays;
  // Passes its own zeroMeans because 0 switches this protection off, where for the two settings
  // above it keeps every row.
  auto reuseDays = retentionDays("QUORVANE_USERNAME_REUSE_DAYS",
                                 getEnv("QUORVANE_USERNAME_REUSE_DAYS", ""), "turns it off");
  if (!reuseDays) return reuseDays.error();
  cfg.UsernameReuseDays = *reuseDays;
  auto proxies = trustedProxies(getEnv("QUORVANE_TRUSTED_PROXIES", ""));
  if (!proxies) return proxies.error();
  cfg.TrustedProxies = std::move(*proxies);
  // Must follow the environment reads above: the file overwrites their values, so a listen_addr in
  // config.yml beats QUORVANE_LISTEN_ADDR.
  applySettingsFile(cfg);

  auto discovered = discoverAutheliaConfig(configPath);
  if (!discovered) return platform::wrap("failed to discover Authelia config", discovered.error());
  cfg.AutheliaConfigPath = *discovered;

  auto authelia = parseAutheliaConfig(cfg.AutheliaConfigPath);
  if (!authelia) return platform::wrap("failed to parse Authelia config", authelia.error());
  for (const auto& note : authelia->TemplateNotes) {
    cfg.Warnings.push_back(concat("Authelia's configuration: ", note));
  }
  readSessionSecret(*authelia, cfg);
  cfg.UserDatabasePath = authelia->AuthenticationBackend.File.Path;
  cfg.WatchEnabled = authelia->AuthenticationBackend.File.Watch;
  cfg.ExtraAttributes = authelia->AuthenticationBackend.File.ExtraAttributes;
  cfg.Search = authelia->AuthenticationBackend.File.Search;
  cfg.Storage = authelia->Storage;
  cfg.PortalURL = getEnv("QUORVANE_PORTAL_URL", authelia->FirstPortalURL);

  const auto& smtp = authelia->Notifier.SMTP;
  // Without an address the other SMTP settings are dropped and Enabled stays false, even when a
  // username or sender is configured. The initialiser goes by position, so it must follow the
  // member order of SMTPConfig.
  if (!smtp.Address.empty()) {
    cfg.SMTP = SMTPConfig{smtp.Address, smtp.Username, smtp.Password, smtp.Sender, true};
  }

  // The program is required: when it is not found the whole load fails, although every setting has
  // been read by now.
  auto binary = findAutheliaBinary();
  if (!binary) return platform::wrap("authelia binary not found", binary.error());
  cfg.AutheliaBinaryPath = *binary;
  return cfg;
}

}  // namespace quorvane::config
