#include "database/admin_tokens.hpp"

#include "platform/text.hpp"

namespace quorvane::database {

using platform::concat;
using platform::Error;
using platform::wrap;

namespace {

// What a failed query or step of a reading is wrapped in; empty: SQLite's
// error as it is.
struct ReadingContext {
  std::string_view query;
  std::string_view step;
};

Error inContext(std::string_view context, const Error& error) {
  return context.empty() ? error : wrap(context, error);
}

// Every row of the query, each made into a T by make.
template <typename T, typename Make>
Result<std::vector<T>> readAll(Handle& db, std::string_view sql, const std::vector<Param>& params,
                               ReadingContext context, Make make) {
  auto rows = db.query(sql, params);
  if (!rows) return inContext(context.query, rows.error());
  std::vector<T> read;
  while (true) {
    auto more = rows->next();
    if (!more) return inContext(context.step, more.error());
    if (!*more) return read;
    read.push_back(make(rows->row()));
  }
}

// LEFT JOIN keeps administrators that have no row in api_admin_tokens; an inner join would lose
// them and they could not authenticate. The column order must match what readCredentials reads.
constexpr const char* kCredentials =
    "SELECT a.id, a.name, a.token_hash, t.token_id FROM api_admins a "
    "LEFT JOIN api_admin_tokens t ON t.admin_id = a.id WHERE a.token_hash != ''";

Result<std::vector<AdminCredential>> readCredentials(Handle& db, std::string_view sql,
                                                     const std::vector<Param>& params) {
  return readAll<AdminCredential>(db, sql, params,
                                  {"failed to query admin tokens", "row iteration error"},
                                  [](const Row& row) -> AdminCredential {
                                    return {row.integer(0), row.text(1), row.text(2), row.text(3)};
                                  });
}

}  // namespace

Result<std::vector<AdminCredential>> usableAdmins(Handle& db) {
  return readCredentials(db, kCredentials, {});
}

Result<std::optional<AdminCredential>> usableAdmin(Handle& db, std::int64_t adminId) {
  // No join: the caller compares the hash only.
  auto admins = readCredentials(
      db, "SELECT id, name, token_hash, '' FROM api_admins WHERE token_hash != '' AND id = ?",
      {adminId});
  if (!admins) return admins.error();
  // No row means that the id is unknown or its hash is empty; the caller gets an empty optional
  // for both, not an error.
  if (admins->empty()) return std::optional<AdminCredential>();
  return std::optional<AdminCredential>(std::move(admins->front()));
}

Result<std::vector<AdminHash>> usableAdminHashes(Handle& db) {
  return readAll<AdminHash>(db, "SELECT name, token_hash FROM api_admins WHERE token_hash != ''",
                            {}, {}, [](const Row& row) -> AdminHash {
                              return {row.text(0), row.text(1)};
                            });
}

// Since the row is replaced, columns not listed here, created_at among them, take their defaults
// again.
Status putBootstrapAdmin(Handle& db, std::string_view tokenHash) {
  auto inserted = db.exec("INSERT OR REPLACE INTO api_admins (name, token_hash) VALUES (?, ?)",
                          {std::string_view("bootstrap_admin"), tokenHash});
  if (!inserted) return inserted.error();
  return platform::success();
}

namespace {

constexpr const char* kTokenInfos =
    "SELECT a.name, t.token_id, a.created_at, t.last_used_at FROM api_admins a "
    "LEFT JOIN api_admin_tokens t ON t.admin_id = a.id WHERE a.token_hash != ''";

Result<std::vector<AdminTokenInfo>> readTokenInfos(Handle& db, std::string_view sql,
                                                   const std::vector<Param>& params) {
  return readAll<AdminTokenInfo>(db, sql, params,
                                 {"failed to query admin tokens", "failed to query admin tokens"},
                                 [](const Row& row) -> AdminTokenInfo {
                                   return {row.text(0), row.text(1), row.text(2), row.text(3)};
                                 });
}

}  // namespace

Result<std::vector<AdminTokenInfo>> listAdminTokens(Handle& db) {
  return readTokenInfos(db, concat(kTokenInfos, " ORDER BY a.id"), {});
}

Result<std::optional<AdminTokenInfo>> findAdminToken(Handle& db, std::string_view name) {
  auto tokens = readTokenInfos(db, concat(kTokenInfos, " AND a.name = ?"), {name});
  if (!tokens) return tokens.error();
  if (tokens->empty()) return std::optional<AdminTokenInfo>();
  return std::optional<AdminTokenInfo>(std::move(tokens->front()));
}

namespace {

// Counts rows with an empty hash too, so a name can be taken although the listing does not show
// it. It runs inside the caller's transaction, together with the write that depends on the answer.
Result<bool> nameTaken(Transaction& transaction, std::string_view name) {
  auto statement = transaction.prepare("SELECT COUNT(*) FROM api_admins WHERE name = ?");
  if (!statement) return statement.error();
  if (auto ok = statement->bind({name}); !ok) return ok.error();
  auto counted = statement->step();
  if (!counted) return counted.error();
  return *counted && statement->row().integer(0) > 0;
}

// A single step carries out an INSERT or DELETE completely; rows a statement might return are
// ignored, so this does not suit queries.
Status run(Transaction& transaction, std::string_view sql, const std::vector<Param>& params) {
  auto statement = transaction.prepare(sql);
  if (!statement) return statement.error();
  if (auto ok = statement->bind(params); !ok) return ok;
  auto stepped = statement->step();
  if (!stepped) return stepped.error();
  return platform::success();
}

}  // namespace

Status insertNamedToken(Handle& db, std::string_view name, std::string_view tokenId,
                        std::string_view secretHash) {
  auto transaction = db.begin();
  if (!transaction) return wrap("failed to begin", transaction.error());
  auto taken = nameTaken(*transaction, name);
  if (!taken) return wrap("failed to look up the name", taken.error());
  if (*taken) {
    return platform::Error(concat("a token named ", name, " already exists"),
                           platform::ErrorKind::conflict);
  }
  if (auto ok = run(*transaction, "INSERT INTO api_admins (name, token_hash) VALUES (?, ?)",
                    {name, secretHash});
      !ok) {
    return wrap("failed to insert the token", ok.error());
  }
  if (auto ok = run(*transaction,
                    "INSERT OR REPLACE INTO api_admin_tokens (admin_id, token_id) "
                    "SELECT id, ? FROM api_admins WHERE name = ?",
                    {tokenId, name});
      !ok) {
    return wrap("failed to insert the token id", ok.error());
  }
  if (auto ok = transaction->commit(); !ok) return wrap("failed to commit", ok.error());
  return platform::success();
}

Result<bool> deleteAdminToken(Handle& db, std::string_view name) {
  auto transaction = db.begin();
  if (!transaction) return wrap("failed to begin", transaction.error());
  auto taken = nameTaken(*transaction, name);
  if (!taken) return wrap("failed to look up the name", taken.error());
  // An unknown name is a normal answer, false, and nothing is deleted or committed.
  if (!*taken) return false;
  // The token row goes first: the subquery needs the api_admins row to turn the name into an id,
  // and after the second DELETE it would find nothing.
  if (auto ok = run(*transaction,
                    "DELETE FROM api_admin_tokens WHERE admin_id IN "
                    "(SELECT id FROM api_admins WHERE name = ?)",
                    {name});
      !ok) {
    return wrap("failed to delete the token id", ok.error());
  }
  if (auto ok = run(*transaction, "DELETE FROM api_admins WHERE name = ?", {name}); !ok) {
    return wrap("failed to delete the token", ok.error());
  }
  if (auto ok = transaction->commit(); !ok) return wrap("failed to commit", ok.error());
  return true;
}

// An administrator without a row in api_admin_tokens, such as the bootstrap one, gets one at its
// first use. If the row exists, the conflict clause updates last_used_at alone, so the token_id
// stays; INSERT OR REPLACE would lose it.
Status recordTokenUse(Handle& db, std::int64_t adminId) {
  auto recorded = db.exec(
      "INSERT INTO api_admin_tokens (admin_id, last_used_at) VALUES (?, CURRENT_TIMESTAMP) "
      "ON CONFLICT(admin_id) DO UPDATE SET last_used_at = excluded.last_used_at",
      {adminId});
  if (!recorded) return wrap("failed to record the token's use", recorded.error());
  return platform::success();
}

}  // namespace quorvane::database
