#include "database/users.hpp"

#include <iterator>
#include <utility>

#include "database/sync_logs.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"

namespace quorvane::database {
namespace {

using platform::wrap;

// The routes of the base system read these columns; the attributes come
// from a statement of their own (attributesOf, UserRows).
constexpr std::string_view kStoredUserColumns =
    "SELECT username, displayname, email, groups, disabled, created_at, updated_at, expires_at "
    "FROM users";
constexpr std::string_view kStoredUserColumnsWithAttributes =
    "SELECT username, displayname, email, groups, disabled, created_at, updated_at, expires_at, "
    "attributes FROM users";
constexpr int kExpiresAtColumn = 7;
constexpr int kAttributesColumn = 8;

Result<StoredUser> readStoredUser(const Row& row) {
  auto disabled = row.boolean(4);
  if (!disabled) return disabled.error();
  return StoredUser{row.text(0),
                    row.text(1),
                    row.text(2),
                    row.text(3),
                    *disabled,
                    row.text(5),
                    row.text(6),
                    row.columns() > kAttributesColumn ? row.text(kAttributesColumn) : "",
                    row.text(kExpiresAtColumn)};
}

std::vector<Param> fieldParams(const UserFields& user) {
  return {user.username,     user.displayName, user.email,
          user.passwordHash, user.groups,      boolParam(user.disabled)};
}

std::vector<Param> fieldParamsWithAttributes(const UserFields& user) {
  auto params = fieldParams(user);
  params.emplace_back(user.attributes);
  return params;
}

std::vector<Param> fieldParamsWithAll(const UserFields& user) {
  auto params = fieldParamsWithAttributes(user);
  params.emplace_back(user.expiresAt);
  return params;
}

constexpr std::string_view kInsert =
    "INSERT INTO users (username, displayname, email, password_hash, groups, disabled) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// The expiry is NULL, not "", when there is none.
constexpr std::string_view kInsertWithExpiry =
    "INSERT INTO users (username, displayname, email, password_hash, groups, disabled, "
    "attributes, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''))";

Result<std::string> attributesOf(Handle& db, std::string_view username) {
  auto rows = db.query("SELECT attributes FROM users WHERE username = ?", {username});
  if (!rows) return rows.error();
  auto found = rows->next();
  if (!found) return found.error();
  return *found ? rows->row().text(0) : std::string();
}

// The WHERE clause of a filter (empty when it has no condition) and the
// parameters it binds, in order; the parameters point into the filter.
struct FilterClause {
  std::string sql;
  std::vector<Param> params;
};

FilterClause whereClause(const UserFilter& filter) {
  FilterClause clause;
  auto add = [&clause](std::string_view condition) {
    clause.sql += clause.sql.empty() ? " WHERE " : " AND ";
    clause.sql += condition;
  };
  if (filter.text) {
    add("(quorvane_contains(username, ?) OR quorvane_contains(displayname, ?) OR "
        "quorvane_contains(email, ?))");
    clause.params.insert(clause.params.end(), 3, std::string_view(*filter.text));
  }
  if (filter.group) {
    add("quorvane_has_group(groups, ?)");
    clause.params.emplace_back(std::string_view(*filter.group));
  }
  if (filter.disabled) {
    add("quorvane_boolean(disabled) = ?");
    clause.params.push_back(boolParam(*filter.disabled));
  }
  if (filter.expiringWithinDays) {
    add("expires_at IS NOT NULL AND quorvane_boolean(disabled) = 0 AND "
        "expires_at <= datetime('now', '+' || ? || ' days')");
    clause.params.emplace_back(*filter.expiringWithinDays);
  }
  if (filter.recentSignIns) {
    add("username NOT IN (SELECT value FROM json_each(?))");
    clause.params.emplace_back(std::string_view(*filter.recentSignIns));
  }
  return clause;
}

// The first row of a statement that selects kStoredUserColumns; none when it has none.
Result<std::optional<StoredUser>> firstStoredUser(Statement& statement) {
  auto found = statement.step();
  if (!found) return found.error();
  if (!*found) return std::optional<StoredUser>();
  auto user = readStoredUser(statement.row());
  if (!user) return user.error();
  return std::optional<StoredUser>(std::move(*user));
}

Result<std::optional<StoredUser>> findUserIn(const Transaction& transaction,
                                             std::string_view username) {
  auto statement = transaction.prepare(
      platform::concat(kStoredUserColumnsWithAttributes, " WHERE username = ?"));
  if (!statement) return statement.error();
  if (auto bound = statement->bind({username}); !bound) return bound.error();
  return firstStoredUser(*statement);
}

Status updateFieldsIn(const Transaction& transaction, std::string_view username,
                      const EditableUser& fields) {
  auto statement = transaction.prepare(
      "UPDATE users SET displayname = ?, email = ?, groups = ?, disabled = ?, attributes = ?, "
      "expires_at = NULLIF(?, '') WHERE username = ?");
  if (!statement) return statement.error();
  if (auto bound = statement->bind({fields.displayName, fields.email, fields.groups,
                                    boolParam(fields.disabled), fields.attributes, fields.expiresAt,
                                    username});
      !bound) {
    return bound;
  }
  if (auto stepped = statement->step(); !stepped) return stepped.error();
  return platform::success();
}

}  // namespace

Result<StoredUser> UserRows::read() {
  auto user = readStoredUser(rows_.row());
  if (!user || !attributes_) return user;
  // Both are in byte order of usernames: the attributes cursor only moves on.
  while (true) {
    if (!attributesAhead_) {
      auto more = attributes_->next();
      if (!more) return more.error();
      if (!*more) {
        attributes_.reset();
        return user;
      }
      attributesAhead_ = true;
    }
    const Row row = attributes_->row();
    const std::string_view name = row.textView(0);
    if (name > user->username) return user;
    attributesAhead_ = false;
    if (name == user->username) {
      user->attributes = row.text(1);
      return user;
    }
  }
}

Result<UserRows> listUsers(Handle& db) {
  auto rows = db.query(platform::concat(kStoredUserColumns, " ORDER BY username"));
  if (!rows) return rows.error();
  auto attributes =
      db.query("SELECT username, attributes FROM users WHERE attributes != '' ORDER BY username");
  if (!attributes) return attributes.error();
  return UserRows(std::move(*rows), std::move(*attributes));
}

Result<std::optional<StoredUser>> findUser(Handle& db, std::string_view username) {
  std::optional<StoredUser> user;
  {
    // Its connection goes back before the attributes' statement takes one.
    auto rows = db.query(platform::concat(kStoredUserColumns, " WHERE username = ?"), {username});
    if (!rows) return rows.error();
    auto found = rows->next();
    if (!found) return found.error();
    if (!*found) return user;
    auto read = readStoredUser(rows->row());
    if (!read) return read.error();
    user = std::move(*read);
  }
  auto attributes = attributesOf(db, username);
  if (!attributes) return attributes.error();
  user->attributes = std::move(*attributes);
  return user;
}

Result<UserRows> findUsers(Handle& db, const UserFilter& filter) {
  FilterClause clause = whereClause(filter);
  std::string sql =
      platform::concat(kStoredUserColumnsWithAttributes, clause.sql, " ORDER BY username");
  if (filter.limit || filter.offset > 0) {
    sql += " LIMIT ? OFFSET ?";
    clause.params.emplace_back(filter.limit.value_or(-1));  // -1: no limit
    clause.params.emplace_back(filter.offset);
  }
  auto rows = db.query(sql, clause.params);
  if (!rows) return rows.error();
  return UserRows(std::move(*rows));
}

Result<std::int64_t> countUsers(Handle& db, const UserFilter& filter) {
  const FilterClause clause = whereClause(filter);
  auto rows = db.query(platform::concat("SELECT COUNT(*) FROM users", clause.sql), clause.params);
  if (!rows) return rows.error();
  auto counted = rows->next();
  if (!counted) return counted.error();
  return *counted ? rows->row().integer(0) : 0;
}

Result<std::optional<EditedUser>> editUser(Handle& db, std::string_view username,
                                           const UserEdit& edit, const EditCheck& check) {
  auto transaction = db.begin();
  if (!transaction) return transaction.error();
  auto before = findUserIn(*transaction, username);
  if (!before) return before.error();
  if (!*before) return std::optional<EditedUser>();
  StoredUser& stored = **before;
  const EditableUser storedFields{stored.displayName, stored.email,      stored.groups,
                                  stored.disabled,    stored.attributes, stored.expiresAt};
  EditableUser fields = storedFields;
  // Nothing to write: the transaction ends without a change when it goes.
  if (!edit(fields)) return std::optional<EditedUser>(EditedUser{false, std::move(stored)});
  if (check) {
    UsersLookup others(*transaction);
    auto refusal = check(others, storedFields, fields);
    if (!refusal) return refusal.error();
    if (*refusal) {
      return std::optional<EditedUser>(EditedUser{false, std::move(stored), std::move(*refusal)});
    }
  }

  if (auto updated = updateFieldsIn(*transaction, username, fields); !updated) {
    return updated.error();
  }
  auto after = findUserIn(*transaction, username);
  if (!after) return after.error();
  if (!*after) return Error("the updated user is gone");
  if (auto committed = transaction->commit(); !committed) return committed.error();
  return std::optional<EditedUser>(EditedUser{true, std::move(**after)});
}

Result<std::vector<std::string>> usersDueToExpire(Handle& db, std::string_view now) {
  auto rows = db.query(
      "SELECT username FROM users WHERE expires_at IS NOT NULL AND expires_at <= ? AND "
      "quorvane_boolean(disabled) = 0 ORDER BY username",
      {now});
  if (!rows) return rows.error();
  std::vector<std::string> due;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) return due;
    due.push_back(rows->row().text(0));
  }
}

Result<bool> replacePasswordHash(Handle& db, std::string_view username,
                                 std::string_view passwordHash) {
  auto updated =
      db.exec("UPDATE users SET password_hash = ? WHERE username = ?", {passwordHash, username});
  if (!updated) return updated.error();
  return *updated > 0;
}

Status visitUserGroups(
    Handle& db,
    const std::function<void(std::string_view username, std::string_view groups)>& visit) {
  auto rows = db.query("SELECT username, groups FROM users");
  if (!rows) return rows.error();
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) return platform::success();
    const auto row = rows->row();
    visit(row.textView(0), row.textView(1));
  }
}

Result<std::vector<std::string>> groupMembers(Handle& db, std::string_view group) {
  auto rows = db.query("SELECT username FROM users WHERE quorvane_has_group(groups, ?)", {group});
  if (!rows) return rows.error();
  std::vector<std::string> members;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) return members;
    members.push_back(rows->row().text(0));
  }
}

Result<bool> userExists(Handle& db, std::string_view username) {
  auto rows = db.query("SELECT COUNT(*) FROM users WHERE username = ?", {username});
  if (!rows) return rows.error();
  auto counted = rows->next();
  if (!counted) return counted.error();
  return *counted && rows->row().integer(0) > 0;
}

Status insertUser(Handle& db, const UserFields& user) {
  auto inserted = user.attributes.empty() && user.expiresAt.empty()
                      ? db.exec(kInsert, fieldParams(user))
                      : db.exec(kInsertWithExpiry, fieldParamsWithAll(user));
  if (!inserted) return inserted.error();
  return platform::success();
}

Result<UsersLookup> UsersLookup::open(Handle& db) {
  auto connection = db.acquire();
  if (!connection) return connection.error();
  return UsersLookup(std::move(*connection));
}

Result<bool> UsersLookup::any(std::string_view sql, std::string_view value,
                              std::string_view except) {
  auto statement = transaction_ != nullptr ? transaction_->prepare(sql)
                                           : Statement::prepare((*connection_)->raw(), sql);
  if (!statement) return statement.error();
  if (auto bound = statement->bind({value, except}); !bound) return bound.error();
  return statement->step();
}

Result<bool> UsersLookup::named(std::string_view username, std::string_view except) {
  return any("SELECT 1 FROM users WHERE username = ?1 AND username != ?2", username, except);
}

namespace {

// A scan for a row other than ?2 whose column, as the service's function
// reads it, is ?1. A text of printable ASCII alone has SQLite's own upper()
// as its search key (the smallest letter of a case-folding orbit of ASCII
// letters is the capital) and lower() as Go's lower case, so only the other
// rows pay for the service's function.
std::string searchScan(std::string_view column, std::string_view function,
                       std::string_view asciiFunction) {
  return platform::concat("SELECT 1 FROM users WHERE ", column, " != '' AND username != ?2 AND ",
                          "CASE WHEN ", column, " GLOB '*[^ -~]*' THEN ", function, "(", column,
                          ") = ?1 ELSE ", asciiFunction, "(", column, ") = ?1 END LIMIT 1");
}

}  // namespace

Result<bool> UsersLookup::emailWithSearchKey(std::string_view key, std::string_view except) {
  return any(searchScan("email", "quorvane_search_key", "upper"), key, except);
}

Result<bool> UsersLookup::emailLoweredTo(std::string_view lowered, std::string_view except) {
  return any(searchScan("email", "quorvane_go_lower", "lower"), lowered, except);
}

Result<bool> UsersLookup::usernameWithSearchKey(std::string_view key, std::string_view except) {
  return any(searchScan("username", "quorvane_search_key", "upper"), key, except);
}

Result<std::optional<std::string>> insertUser(Handle& db, const UserFields& user,
                                              const UserCheck& check) {
  auto transaction = db.begin();
  if (!transaction) return transaction.error();
  UsersLookup others(*transaction);
  auto refusal = check(others);
  if (!refusal || *refusal) return refusal;
  const bool plain = user.attributes.empty() && user.expiresAt.empty();
  auto statement = transaction->prepare(plain ? kInsert : kInsertWithExpiry);
  if (!statement) return statement.error();
  if (auto bound = statement->bind(plain ? fieldParams(user) : fieldParamsWithAll(user)); !bound) {
    return bound.error();
  }
  if (auto stepped = statement->step(); !stepped) return stepped.error();
  if (auto committed = transaction->commit(); !committed) return committed.error();
  return std::optional<std::string>();
}

Result<Deletion> deleteUnlessLast(Handle& db, std::string_view username) {
  auto deleted = db.exec(
      "DELETE FROM users WHERE username = ? AND (SELECT COUNT(*) FROM users) > 1", {username});
  if (!deleted) return deleted.error();
  if (*deleted > 0) return Deletion::deleted;
  // Nothing went: either there is no such user, or it is the last one.
  auto exists = userExists(db, username);
  if (!exists) return exists.error();
  return *exists ? Deletion::lastUser : Deletion::notFound;
}

namespace {

constexpr std::string_view kFileColumns =
    "SELECT username, displayname, email, password_hash, groups, disabled, attributes FROM users";

// Calls visit with each row of a query of kFileColumns.
Status visitFileRows(Rows& rows, const std::function<void(const UserFields&)>& visit) {
  while (true) {
    auto more = rows.next();
    if (!more) return wrap("row iteration error", more.error());
    if (!*more) return platform::success();
    const auto row = rows.row();
    auto disabled = row.boolean(5);
    if (!disabled) return wrap("failed to scan user row", disabled.error());
    visit({row.textView(0), row.textView(1), row.textView(2), row.textView(3), row.textView(4),
           *disabled, row.textView(6)});
  }
}

}  // namespace

Status visitUsersForFile(Handle& db, const std::function<void(const UserFields&)>& visit) {
  // No ORDER BY: the users file is sorted in the natural order of usernames
  // anyway, and walking the username index would read the table's pages in
  // random order, which costs more than the rest of the generation.
  auto rows = db.query(kFileColumns);
  if (!rows) return wrap("failed to query users", rows.error());
  return visitFileRows(*rows, visit);
}

Result<FileRows> fileRowsOf(Handle& db, std::span<const std::string> usernames) {
  FileRows found;
  found.reserve(usernames.size());
  const std::string sql = platform::concat(kFileColumns, " WHERE username = ?");
  for (const std::string& username : usernames) {
    auto rows = db.query(sql, {username});
    if (!rows) return wrap("failed to query users", rows.error());
    if (auto read = visitFileRows(*rows, [&](const UserFields& row) { found.add(row); }); !read) {
      return read.error();
    }
  }
  return found;
}

void FileRows::add(const UserFields& row) {
  platform::TextStore& texts = *texts_.back();
  rows_.push_back({texts.keep(row.username), texts.keep(row.displayName), texts.keep(row.email),
                   texts.keep(row.passwordHash), texts.keep(row.groups), row.disabled,
                   texts.keep(row.attributes)});
}

void FileRows::append(FileRows&& other) {
  rows_.insert(rows_.end(), other.rows_.begin(), other.rows_.end());
  other.rows_ = {};
  // Before the store that takes new texts, which stays last.
  texts_.insert(texts_.end() - 1, std::make_move_iterator(other.texts_.begin()),
                std::make_move_iterator(other.texts_.end()));
  other.texts_.clear();
}

DigestAndAttributes FileRows::digestAndAttributesOf(const UserFields& row) {
  return {std::string(row.passwordHash), std::string(row.attributes), row.disabled};
}

FileRows::Texts FileRows::releaseTexts() && {
  rows_ = {};
  return std::move(texts_);
}

namespace {

// Tables of fewer rows than this are read in one go: reading in ranges on
// several connections costs more than it saves.
constexpr std::size_t kReadInPartsFrom = 16384;

Result<FileRows> readWhole(Handle& db, std::size_t expected) {
  FileRows rows;
  rows.reserve(expected);
  if (auto read = visitUsersForFile(db, [&](const UserFields& row) { rows.add(row); }); !read) {
    return read.error();
  }
  return rows;
}

// The first and last rowid of the users table; none when it is empty or
// cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> rowidRange(Handle& db) {
  auto bounds = db.query("SELECT MIN(rowid), MAX(rowid) FROM users WHERE rowid IS NOT NULL");
  if (!bounds) return std::nullopt;
  auto found = bounds->next();
  if (!found || !*found) return std::nullopt;
  return std::pair(bounds->row().integer(0), bounds->row().integer(1));
}

// The rows read in ranges of rowids between the first and the last, each on
// a connection of its own and on a core of its own; none when that did not
// give one table: a change of the users table committed after before, the
// newest sync_logs row read before the range was (every change logs a
// sync_logs row in its transaction, so the newest row tells), or a failure.
std::optional<FileRows> readInParts(Handle& db, std::int64_t before,
                                    std::pair<std::int64_t, std::int64_t> range,
                                    std::size_t expected) {
  const auto [first, last] = range;
  const std::size_t parts = platform::partsForCores();
  // Where each part's range begins; the last ends after the last rowid.
  const auto edge = [&, first = first, last = last](std::size_t part) {
    if (part == parts) return last + 1;
    const auto span = static_cast<long double>(last - first + 1);
    return first + static_cast<std::int64_t>(span * static_cast<long double>(part) /
                                             static_cast<long double>(parts));
  };
  std::vector<std::optional<FileRows>> read(parts);
  const std::string sql = platform::concat(kFileColumns, " WHERE rowid >= ? AND rowid < ?");
  platform::forEachPart(parts, [&](std::size_t part) {
    FileRows rows;
    rows.reserve(expected / parts + expected / 16);
    auto inRange = db.query(sql, {edge(part), edge(part + 1)});
    if (!inRange) return;
    if (!visitFileRows(*inRange, [&](const UserFields& row) { rows.add(row); })) return;
    read[part] = std::move(rows);
  });
  const auto after = lastSyncLogId(db);
  if (!after || *after != before) return std::nullopt;
  FileRows all;
  all.reserve(expected);
  for (auto& rows : read) {
    if (!rows) return std::nullopt;
    all.append(std::move(*rows));
  }
  return all;
}

}  // namespace

Result<FileRows> readFileRows(Handle& db, std::size_t expected) {
  if (platform::partsForCores() > 1) {
    // First the newest log row, then the rowids, which tell about how many
    // rows there are.
    const auto before = lastSyncLogId(db);
    const auto range = before ? rowidRange(db) : std::nullopt;
    if (range && range->second - range->first + 1 >= static_cast<std::int64_t>(kReadInPartsFrom)) {
      const auto span = static_cast<std::size_t>(range->second - range->first + 1);
      if (auto rows = readInParts(db, *before, *range, std::max(expected, span))) {
        return std::move(*rows);
      }
    }
  }
  return readWhole(db, expected);
}

Result<UserImport> UserImport::begin(Handle& db) {
  auto transaction = db.begin();
  if (!transaction) return wrap("failed to begin transaction", transaction.error());
  // The users file knows no expiry: a user it replaces keeps the table's
  // (the values are read before the old row goes).
  auto statement = transaction->prepare(
      "INSERT OR REPLACE INTO users (username, displayname, email, password_hash, groups, "
      "disabled, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "(SELECT expires_at FROM users WHERE username = ?1))");
  if (!statement) return wrap("failed to prepare statement", statement.error());
  // INSERT OR REPLACE writes a whole row: a user without attributes gets the
  // empty text, one with attributes this statement.
  auto withAttributes = transaction->prepare(
      "INSERT OR REPLACE INTO users (username, displayname, email, password_hash, groups, "
      "disabled, attributes, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "(SELECT expires_at FROM users WHERE username = ?1))");
  if (!withAttributes) return wrap("failed to prepare statement", withAttributes.error());
  return UserImport(std::move(*transaction), std::move(*statement), std::move(*withAttributes));
}

Status UserImport::put(const UserFields& user) {
  const bool hasAttributes = !user.attributes.empty();
  Statement& statement = hasAttributes ? withAttributes_ : statement_;
  statement.reset();
  if (auto bound =
          statement.bind(hasAttributes ? fieldParamsWithAttributes(user) : fieldParams(user));
      !bound) {
    return bound;
  }
  if (auto stepped = statement.step(); !stepped) return stepped.error();
  return platform::success();
}

namespace {

// Runs an UPDATE ... RETURNING 1 of the transaction: true when it changed a row.
Result<bool> changedRow(const Transaction& transaction, std::string_view sql,
                        const std::vector<Param>& params) {
  auto statement = transaction.prepare(sql);
  if (!statement) return statement.error();
  if (auto bound = statement->bind(params); !bound) return bound.error();
  auto changed = statement->step();
  // Reset, so that no statement is still running when the transaction commits.
  statement->reset();
  return changed;
}

}  // namespace

Result<bool> UserImport::takeOverPassword(std::string_view username, std::string_view passwordHash,
                                          std::string_view seen) {
  return changedRow(
      transaction_,
      "UPDATE users SET password_hash = ?1 WHERE username = ?2 AND password_hash = ?3 "
      "AND password_hash != ?1 RETURNING 1",
      {passwordHash, username, seen});
}

Result<bool> UserImport::takeOverAttributes(std::string_view username, std::string_view attributes,
                                            std::string_view seen) {
  return changedRow(transaction_,
                    "UPDATE users SET attributes = ?1 WHERE username = ?2 AND attributes = ?3 AND "
                    "attributes != ?1 RETURNING 1",
                    {attributes, username, seen});
}

Result<bool> UserImport::disable(std::string_view username) {
  return changedRow(transaction_,
                    "UPDATE users SET disabled = 1 WHERE username = ? AND disabled = 0 RETURNING 1",
                    {username});
}

Status UserImport::commit() {
  if (auto ok = transaction_.commit(); !ok) return wrap("failed to commit transaction", ok.error());
  return platform::success();
}

}  // namespace quorvane::database
