#include "database/users.hpp"

#include "platform/text.hpp"

namespace quorvane::database {
namespace {

using platform::wrap;

constexpr std::string_view kStoredUserColumns =
    "SELECT username, displayname, email, groups, disabled, created_at, updated_at FROM users";

Result<StoredUser> readStoredUser(const Row& row) {
  auto disabled = row.boolean(4);
  if (!disabled) return disabled.error();
  return StoredUser{row.text(0), row.text(1), row.text(2), row.text(3),
                    *disabled,   row.text(5), row.text(6)};
}

std::vector<Param> fieldParams(const UserFields& user) {
  return {user.username,     user.displayName, user.email,
          user.passwordHash, user.groups,      boolParam(user.disabled)};
}

}  // namespace

Result<StoredUser> UserRows::read() const { return readStoredUser(rows_.row()); }

Result<UserRows> listUsers(Handle& db) {
  auto rows = db.query(platform::concat(kStoredUserColumns, " ORDER BY username"));
  if (!rows) return rows.error();
  return UserRows(std::move(*rows));
}

Result<std::optional<StoredUser>> findUser(Handle& db, std::string_view username) {
  auto rows = db.query(platform::concat(kStoredUserColumns, " WHERE username = ?"), {username});
  if (!rows) return rows.error();
  auto found = rows->next();
  if (!found) return found.error();
  if (!*found) return std::optional<StoredUser>();
  auto user = readStoredUser(rows->row());
  if (!user) return user.error();
  return std::optional<StoredUser>(std::move(*user));
}

Result<bool> userExists(Handle& db, std::string_view username) {
  auto rows = db.query("SELECT COUNT(*) FROM users WHERE username = ?", {username});
  if (!rows) return rows.error();
  auto counted = rows->next();
  if (!counted) return counted.error();
  return *counted && rows->row().integer(0) > 0;
}

Status insertUser(Handle& db, const UserFields& user) {
  auto inserted = db.exec(
      "INSERT INTO users (username, displayname, email, password_hash, groups, disabled) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      fieldParams(user));
  if (!inserted) return inserted.error();
  return platform::success();
}

Result<std::int64_t> deleteUser(Handle& db, std::string_view username) {
  return db.exec("DELETE FROM users WHERE username = ?", {username});
}

Result<std::map<std::string, std::string>> userDigests(Handle& db) {
  auto rows = db.query("SELECT username, password_hash FROM users");
  if (!rows) return rows.error();
  std::map<std::string, std::string> digests;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) return digests;
    const auto row = rows->row();
    digests.emplace(row.text(0), row.text(1));
  }
}

Status takeOverPassword(Handle& db, std::string_view username, std::string_view passwordHash) {
  auto updated =
      db.exec("UPDATE users SET password_hash = ? WHERE username = ? AND password_hash != ?",
              {passwordHash, username, passwordHash});
  if (!updated) return updated.error();
  return platform::success();
}

Status visitUsersForFile(Handle& db, const std::function<void(const UserFields&)>& visit) {
  // No ORDER BY: the users file is sorted in the natural order of usernames
  // anyway, and walking the username index would read the table's pages in
  // random order, which costs more than the rest of the generation.
  auto rows =
      db.query("SELECT username, displayname, email, password_hash, groups, disabled FROM users");
  if (!rows) return wrap("failed to query users", rows.error());
  while (true) {
    auto more = rows->next();
    if (!more) return wrap("row iteration error", more.error());
    if (!*more) return platform::success();
    const auto row = rows->row();
    auto disabled = row.boolean(5);
    if (!disabled) return wrap("failed to scan user row", disabled.error());
    visit({row.textView(0), row.textView(1), row.textView(2), row.textView(3), row.textView(4),
           *disabled});
  }
}

Result<UserImport> UserImport::begin(Handle& db) {
  auto transaction = db.begin();
  if (!transaction) return wrap("failed to begin transaction", transaction.error());
  auto statement = transaction->prepare(
      "INSERT OR REPLACE INTO users (username, displayname, email, password_hash, groups, "
      "disabled) VALUES (?, ?, ?, ?, ?, ?)");
  if (!statement) return wrap("failed to prepare statement", statement.error());
  return UserImport(std::move(*transaction), std::move(*statement));
}

Status UserImport::put(const UserFields& user) {
  statement_.reset();
  if (auto bound = statement_.bind(fieldParams(user)); !bound) return bound;
  if (auto stepped = statement_.step(); !stepped) return stepped.error();
  return platform::success();
}

Status UserImport::commit() {
  if (auto ok = transaction_.commit(); !ok) return wrap("failed to commit transaction", ok.error());
  return platform::success();
}

}  // namespace quorvane::database
