#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/handle.hpp"

namespace quorvane::database {

// An administrator that can authenticate: a row of api_admins with a usable
// (non-empty) token_hash. tokenId is the public id of a named token; empty
// for the bootstrap administrator and for rows an operator added by hand,
// whose token is checked against the hash as a whole.
struct AdminCredential {
  std::int64_t adminId = 0;
  std::string name;
  std::string tokenHash;
  std::string tokenId;
};

// Every usable administrator, read anew for each request. The query reads
// the rows of "SELECT token_hash FROM api_admins WHERE token_hash != ''"
// with their names and token ids. A failure to prepare the query (against
// the current schema, see Handle::query) is "failed to query admin tokens:
// <SQLite's message>"; a failure while stepping through the rows is
// "row iteration error: ...".
Result<std::vector<AdminCredential>> usableAdmins(Handle& db);

// The same query narrowed to one row of api_admins, by its id: how a
// remembered token is checked at a cost that does not grow with the number
// of administrators. Fails like usableAdmins (a missing table included);
// tokenId is not read (left empty).
Result<std::optional<AdminCredential>> usableAdmin(Handle& db, std::int64_t adminId);

// The name and token hash of every row of api_admins with a usable
// (non-empty) hash, in no particular order; errors are SQLite's own.
struct AdminHash {
  std::string name;
  std::string tokenHash;
};
Result<std::vector<AdminHash>> usableAdminHashes(Handle& db);

// Makes the bootstrap administrator's row ("bootstrap_admin") hold the hash:
// INSERT OR REPLACE, so the row of that name is replaced whole (a new id).
Status putBootstrapAdmin(Handle& db, std::string_view tokenHash);

// What `quorvane token list` shows of an administrator: never a hash.
struct AdminTokenInfo {
  std::string name;
  std::string tokenId;     // empty for rows without one (bootstrap_admin)
  std::string createdAt;   // SQLite's CURRENT_TIMESTAMP text
  std::string lastUsedAt;  // empty when never used since tokens were named
};

// The usable administrators, oldest first.
Result<std::vector<AdminTokenInfo>> listAdminTokens(Handle& db);

// The usable administrator of that name; none when there is none.
Result<std::optional<AdminTokenInfo>> findAdminToken(Handle& db, std::string_view name);

// Adds a named token: the api_admins row and its id, in one transaction.
// An existing name is refused with "a token named NAME already exists"
// (ErrorKind::conflict).
Status insertNamedToken(Handle& db, std::string_view name, std::string_view tokenId,
                        std::string_view secretHash);

// Removes the administrator of that name with its id and last use; false
// when there is none.
Result<bool> deleteAdminToken(Handle& db, std::string_view name);

// Notes that the administrator's token was just accepted.
Status recordTokenUse(Handle& db, std::int64_t adminId);

}  // namespace quorvane::database
