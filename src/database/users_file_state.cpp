#include "database/users_file_state.hpp"

#include "platform/text.hpp"

namespace quorvane::database {
namespace {

using platform::wrap;

// SQLite's integers are signed: an entry is stored as the signed number of
// the same 64 bits.
std::int64_t stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// The inverse of stored: a column holding -1 comes back as 18446744073709551615.
std::uint64_t loaded(std::int64_t value) { return static_cast<std::uint64_t>(value); }

Result<std::optional<UsersFileHeader>> loadHeader(Handle& db) {
  auto rows = db.query(
      "SELECT users_path, file_size, file_hash, trusted, "
      "replaces_size IS NOT NULL AND replaces_hash IS NOT NULL, coalesce(replaces_size, 0), "
      "coalesce(replaces_hash, 0) FROM users_file_state WHERE id = 1");
  if (!rows) return rows.error();
  auto found = rows->next();
  if (!found) return found.error();
  if (!*found) return std::optional<UsersFileHeader>();
  const Row row = rows->row();
  auto trusted = row.boolean(3);
  if (!trusted) return trusted.error();
  UsersFileHeader header{row.text(0), loaded(row.integer(1)), loaded(row.integer(2)), *trusted, {}};
  if (row.integer(4) != 0) {
    header.renameReplaces = StoredFingerprint{loaded(row.integer(5)), loaded(row.integer(6))};
  }
  return std::optional<UsersFileHeader>(std::move(header));
}

Status runStep(Statement& statement, const std::vector<Param>& params) {
  // A statement that has been stepped must be reset before SQLite accepts new bindings; this lets
  // the loops below prepare once and run many times.
  statement.reset();
  if (auto bound = statement.bind(params); !bound) return bound;
  if (auto stepped = statement.step(); !stepped) return stepped.error();
  return platform::success();
}

Status writeChanges(const Transaction& transaction, const UsersFileStateChanges& changes) {
  if (changes.replaceAll) {
    auto clear = transaction.prepare("DELETE FROM users_file_entries");
    if (!clear) return clear.error();
    if (auto ok = runStep(*clear, {}); !ok) return ok;
  }
  auto header = transaction.prepare(
      "INSERT INTO users_file_state (id, users_path, file_size, file_hash, trusted, "
      "replaces_size, replaces_hash, written_at) "
      "VALUES (1, ?, ?, ?, ?, CASE WHEN ? THEN ? END, CASE WHEN ? THEN ? END, "
      "CURRENT_TIMESTAMP) ON CONFLICT (id) DO UPDATE SET "
      "users_path = excluded.users_path, file_size = excluded.file_size, "
      "file_hash = excluded.file_hash, trusted = excluded.trusted, "
      "replaces_size = excluded.replaces_size, replaces_hash = excluded.replaces_hash, "
      "written_at = excluded.written_at");
  if (!header) return header.error();
  const UsersFileHeader& h = changes.header;
  // NULL (the CASE without a match) when no rename is pending.
  const Param pending = boolParam(h.renameReplaces.has_value());
  const StoredFingerprint replaces = h.renameReplaces.value_or(StoredFingerprint{});
  if (auto ok = runStep(*header,
                        {h.usersPath, stored(h.fileSize), stored(h.fileHash), boolParam(h.trusted),
                         pending, stored(replaces.size), pending, stored(replaces.hash)});
      !ok) {
    return ok;
  }
  auto put = transaction.prepare(
      "INSERT INTO users_file_entries (entry, in_last_file) VALUES (?, ?) "
      "ON CONFLICT (entry) DO UPDATE SET in_last_file = excluded.in_last_file");
  if (!put) return put.error();
  for (const UsersFileEntry& entry : changes.put) {
    if (auto ok = runStep(*put, {stored(entry.entry), boolParam(entry.inLastFile)}); !ok) return ok;
  }
  auto remove = transaction.prepare("DELETE FROM users_file_entries WHERE entry = ?");
  if (!remove) return remove.error();
  for (const std::uint64_t entry : changes.removed) {
    if (auto ok = runStep(*remove, {stored(entry)}); !ok) return ok;
  }
  return platform::success();
}

}  // namespace

Result<std::optional<StoredUsersFileState>> loadUsersFileState(Handle& db) {
  auto header = loadHeader(db);
  if (!header) return wrap("failed to read the users file state", header.error());
  // Without a header, entry rows are not looked at and the result is "nothing saved".
  if (!*header) return std::optional<StoredUsersFileState>();
  StoredUsersFileState state{std::move(**header), {}};
  auto rows = db.query("SELECT entry, in_last_file FROM users_file_entries");
  if (!rows) return wrap("failed to read the users file state", rows.error());
  while (true) {
    auto more = rows->next();
    if (!more) return wrap("failed to read the users file state", more.error());
    if (!*more) break;
    const Row row = rows->row();
    state.entries.push_back({loaded(row.integer(0)), row.integer(1) != 0});
  }
  return std::optional<StoredUsersFileState>(std::move(state));
}

Status saveUsersFileState(Handle& db, const UsersFileStateChanges& changes) {
  auto transaction = db.begin();
  if (!transaction) return transaction.error();
  // A failed write returns here, before commit is reached.
  if (auto ok = writeChanges(*transaction, changes); !ok) return ok;
  return transaction->commit();
}

}  // namespace quorvane::database
