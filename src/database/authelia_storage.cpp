#include "database/authelia_storage.hpp"

#include <sqlite3.h>

#include <memory>

#include "database/statement.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"

namespace quorvane::database {
namespace {

using platform::concat;
using platform::Error;
using platform::Result;

struct Closer {
  void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
using ReadOnlyConnection = std::unique_ptr<sqlite3, Closer>;

// Opens Authelia's file read-only: no journal switch, no file created, a
// link is not followed. Authelia may be writing it: a busy file is waited
// for a little.
Result<ReadOnlyConnection> openReadOnly(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  ReadOnlyConnection connection(raw);
  if (opened != SQLITE_OK) {
    return Error(concat("Authelia's storage ", path, ": ",
                        raw != nullptr ? sqlite3_errmsg(raw) : "cannot be opened"));
  }
  sqlite3_busy_timeout(raw, 2000);
  return connection;
}

// Runs a query and calls each with every row.
template <typename Each>
platform::Status forEachRow(sqlite3* connection, std::string_view sql,
                            const std::vector<Param>& params, Each each) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return statement.error();
  if (auto bound = statement->bind(params); !bound) return bound;
  while (true) {
    auto more = statement->step();
    if (!more) return more.error();
    if (!*more) return platform::success();
    each(statement->row());
  }
}

// The schema version Authelia recorded last; 0 when it has no migrations table.
Result<int> schemaVersion(sqlite3* connection) {
  int version = 0;
  bool hasTable = false;
  auto checked = forEachRow(
      connection, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'migrations'",
      {}, [&](const Row& row) { hasTable = row.integer(0) > 0; });
  if (!checked) return checked.error();
  if (!hasTable) return 0;
  auto read =
      forEachRow(connection, "SELECT version_after FROM migrations ORDER BY id DESC LIMIT 1", {},
                 [&](const Row& row) { version = static_cast<int>(row.integer(0)); });
  if (!read) return read.error();
  return version;
}

bool known(int version) {
  return version >= kOldestKnownAutheliaSchema && version <= kNewestKnownAutheliaSchema;
}

std::string timeText(const Row& row, int column) {
  const auto text = row.textView(column);
  return text.empty() ? std::string() : platform::sqliteTimeToRfc3339(text);
}

Error readingFailed(const Error& cause) {
  return platform::wrap("reading Authelia's storage", cause);
}

constexpr std::string_view kLastSignIn =
    "SELECT MAX(time) FROM authentication_logs WHERE username = ? AND successful = 1 "
    "AND auth_type = '1FA'";

// Who signed in lately. Authelia writes each time in local time with its
// offset ("2006-01-02 15:04:05.999999999-07:00"): datetime() compares them
// in UTC, and the plain text comparison a day wider, which no offset
// crosses, lets the index on (time, username, auth_type) skip the older
// rows of a long log.
constexpr std::string_view kRecentSignIns =
    "SELECT json_group_array(DISTINCT username) FROM authentication_logs "
    "WHERE time >= strftime('%Y-%m-%d %H:%M:%S', 'now', ?) AND successful = 1 "
    "AND auth_type = '1FA' AND datetime(time) >= datetime('now', ?)";

// The active bans: not revoked, not marked expired, and not past their end.
// Authelia writes its times in local time with an offset; datetime() brings
// both sides to UTC.
constexpr std::string_view kActiveBan =
    "SELECT expires, source, COALESCE(reason, '') FROM banned_user WHERE username = ? "
    "AND revoked = 0 AND expired IS NULL "
    "AND (expires IS NULL OR datetime(expires) > datetime('now')) "
    "ORDER BY expires IS NULL DESC, datetime(expires) DESC LIMIT 1";

}  // namespace

Result<std::optional<StoredSecondFactors>> readStoredSecondFactors(const std::string& path,
                                                                   std::string_view username) {
  auto connection = openReadOnly(path);
  if (!connection) return connection.error();
  sqlite3* raw = connection->get();
  auto version = schemaVersion(raw);
  if (!version) return readingFailed(version.error());
  if (!known(*version)) return std::optional<StoredSecondFactors>();

  StoredSecondFactors stored;
  stored.schemaVersion = *version;
  auto totp = forEachRow(raw, "SELECT created_at FROM totp_configurations WHERE username = ?",
                         {username}, [&](const Row& row) { stored.totpSince = timeText(row, 0); });
  if (!totp) return readingFailed(totp.error());
  auto keys = forEachRow(
      raw,
      "SELECT description, created_at, COALESCE(last_used_at, '') FROM webauthn_credentials "
      "WHERE username = ? ORDER BY id",
      {username}, [&](const Row& row) {
        stored.securityKeys.push_back({row.text(0), timeText(row, 1), timeText(row, 2)});
      });
  if (!keys) return readingFailed(keys.error());
  auto signIn = forEachRow(raw, kLastSignIn, {username}, [&](const Row& row) {
    if (!row.textView(0).empty()) stored.lastSignIn = timeText(row, 0);
  });
  if (!signIn) return readingFailed(signIn.error());
  stored.bansKnown = *version >= kBansSchemaVersion;
  if (stored.bansKnown) {
    auto ban = forEachRow(raw, kActiveBan, {username}, [&](const Row& row) {
      stored.ban = StoredBan{timeText(row, 0), row.text(1), row.text(2)};
    });
    if (!ban) return readingFailed(ban.error());
  }
  return std::optional<StoredSecondFactors>(std::move(stored));
}

Result<std::optional<std::string>> readRecentSignIns(const std::string& path, std::int64_t days) {
  auto connection = openReadOnly(path);
  if (!connection) return connection.error();
  auto version = schemaVersion(connection->get());
  if (!version) return readingFailed(version.error());
  if (!known(*version)) return std::optional<std::string>();
  std::string usernames = "[]";
  const std::string since = concat("-", days, " days");
  const std::string widened = concat("-", days + 1, " days");
  auto read = forEachRow(connection->get(), kRecentSignIns, {widened, since},
                         [&](const Row& row) { usernames = row.text(0); });
  if (!read) return readingFailed(read.error());
  return std::optional<std::string>(std::move(usernames));
}

}  // namespace quorvane::database
