#pragma once

// A read-only view of Authelia's own SQLite storage (storage.local.path):
// what it keeps about a user outside the users file. Opened read-only on a
// connection of its own for each reading, never written, never set up (no
// WAL switch, no functions). Authelia's schema version is checked first: a
// version whose layout is not known here answers "unknown" rather than a
// wrong answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorvane::database {

// The schema versions whose tables this view knows. Authelia 4.38 records
// 15, 4.39.0 records 20 and 4.39.20 records 24. The columns read here are
// the same from 12 (which made webauthn_credentials) to 24 (which renamed
// only attestation columns); banned_user exists from kBansSchemaVersion
// (4.39.0's regulation rework) on. A later version may move them: it reads
// as unknown until it has been checked.
inline constexpr int kOldestKnownAutheliaSchema = 12;
inline constexpr int kNewestKnownAutheliaSchema = 24;
inline constexpr int kBansSchemaVersion = 20;

struct StoredSecurityKey {
  std::string description;
  std::string createdAt;   // RFC 3339
  std::string lastUsedAt;  // RFC 3339; empty when never used
};

struct StoredBan {
  std::string expires;  // RFC 3339; empty: never expires
  std::string source;
  std::string reason;
};

// What the storage holds about one user.
struct StoredSecondFactors {
  int schemaVersion = 0;
  std::optional<std::string> totpSince;  // RFC 3339; none: no TOTP configuration
  std::vector<StoredSecurityKey> securityKeys;
  std::optional<std::string> lastSignIn;  // the last successful first factor
  bool bansKnown = false;                 // the schema has banned_user
  std::optional<StoredBan> ban;           // the active ban that ends last
};

// What the storage holds about the user; none when its schema version is not
// one this view knows. An error when the file cannot be opened or read.
platform::Result<std::optional<StoredSecondFactors>> readStoredSecondFactors(
    const std::string& path, std::string_view username);

// The usernames with a successful first-factor sign-in in the last `days`
// days, as a JSON array (SQLite's json_group_array, for json_each on the
// other side); none when the schema version is unknown.
platform::Result<std::optional<std::string>> readRecentSignIns(const std::string& path,
                                                               std::int64_t days);

}  // namespace quorvane::database
