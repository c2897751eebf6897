#include "database/users.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "database/sync_logs.hpp"
#include "platform/letter_case.hpp"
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
// Positions count from 0 in both SELECT lists above. The attributes come last, so the first eight
// columns are the same and one reader serves both.
constexpr int kExpiresAtColumn = 7;
constexpr int kAttributesColumn = 8;

// The texts are copied, so the result outlives the row. The column count tells the two lists
// apart: with 9 columns, 9 > 8 and the attributes are read; with 8 they stay empty for the caller
// to fill in. A disabled value that is no boolean fails the whole row.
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

// The order is that of the columns in kInsert. The two functions below only append to it, which
// keeps the first six positions equal in every insert. The texts are views into user.
std::vector<Param> fieldParams(const UserFields& user) {
  return {user.username,     user.displayName, user.email,
          user.passwordHash, user.groups,      boolParam(user.disabled)};
}

// Seven values, for the import's statement with attributes, which takes the expiry from the table
// instead of from a parameter.
std::vector<Param> fieldParamsWithAttributes(const UserFields& user) {
  auto params = fieldParams(user);
  params.emplace_back(user.attributes);
  return params;
}

// Eight values, for kInsertWithExpiry; its NULLIF turns an empty expiry into NULL.
std::vector<Param> fieldParamsWithAll(const UserFields& user) {
  auto params = fieldParamsWithAttributes(user);
  params.emplace_back(user.expiresAt);
  return params;
}

// Names neither attributes nor expires_at, so both get the table's defaults.
constexpr std::string_view kInsert =
    "INSERT INTO users (username, displayname, email, password_hash, groups, disabled) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// The expiry is NULL, not "", when there is none.
constexpr std::string_view kInsertWithExpiry =
    "INSERT INTO users (username, displayname, email, password_hash, groups, disabled, "
    "attributes, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''))";

// A user who is not there gives the empty text, not an error, so findUser still succeeds when the
// row goes between its two reads.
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

// The clause of the filter. Its text is matched by the SQL function, or,
// with usernames (a JSON array the search index found), by those names.
FilterClause whereClause(const UserFilter& filter,
                         std::optional<std::string_view> usernames = std::nullopt) {
  FilterClause clause;
  auto add = [&clause](std::string_view condition) {
    clause.sql += clause.sql.empty() ? " WHERE " : " AND ";
    clause.sql += condition;
  };
  if (usernames) {
    add("username IN (SELECT value FROM json_each(?))");
    clause.params.emplace_back(*usernames);
  } else if (filter.text && !platform::searchFold(*filter.text).empty()) {
    // A text that folds to nothing is held by every text: no condition.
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
  // No row is a success with an empty value, so callers can tell a missing user from a failure.
  if (!*found) return std::optional<StoredUser>();
  auto user = readStoredUser(statement.row());
  if (!user) return user.error();
  return std::optional<StoredUser>(std::move(*user));
}

// Reads on the transaction's own connection, so it sees the update that editUser has made and not
// yet committed. The attributes come in the same row, so no second statement is needed.
Result<std::optional<StoredUser>> findUserIn(const Transaction& transaction,
                                             std::string_view username) {
  auto statement = transaction.prepare(
      platform::concat(kStoredUserColumnsWithAttributes, " WHERE username = ?"));
  if (!statement) return statement.error();
  if (auto bound = statement->bind({username}); !bound) return bound.error();
  return firstStoredUser(*statement);
}

// An UPDATE that matches no row also succeeds here; editUser notices it by reading the user again.
// The username is bound last because its question mark stands in the WHERE clause.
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

// The search index of the users in memory (database/user_search.hpp), read
// in one statement with the point of the table's history it belongs to. A
// user without a username (NULL, which only a hand edit can write) cannot be
// named by its username: no index then.
Result<std::shared_ptr<const UserSearchIndex>> readSearchIndex(Handle& db) {
  auto rows = db.query(
      "SELECT v.version, (SELECT COALESCE(MAX(seq), 0) FROM users_search_changes), "
      "u.rowid IS NULL, json_quote(u.username), u.username, u.displayname, u.email "
      "FROM users_search_version AS v LEFT JOIN users AS u");
  if (!rows) return rows.error();
  std::optional<UserSearchIndex::Builder> builder;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) break;
    const Row row = rows->row();
    if (!builder) builder.emplace(SearchPoint{row.integer(0), row.integer(1)});
    if (row.integer(2) != 0) break;  // the table has no user
    if (row.textView(3) == "null") return Error("a user has no username");
    builder->add({row.textView(3), row.textView(4), row.textView(5), row.textView(6)});
  }
  if (!builder) return Error("users_search_version has no row");
  return builder->finish();
}

// More changes than this since an index was read, and it is read anew.
constexpr std::size_t kMostChangesTakenIn = 1024;

// The index brought up to date with the changes noted since it was read, in
// one statement: the row of its last change (which shows that the table's
// history goes through it, and that the changes after it are all still
// kept), the later ones, and the users of those names as they are now. None
// when they cannot be had (the caller reads the index anew).
std::optional<std::shared_ptr<const UserSearchIndex>> takeInChanges(
    Handle& db, const std::shared_ptr<const UserSearchIndex>& index) {
  const SearchPoint& from = index->point();
  if (from.lastChange == 0) return std::nullopt;
  auto rows = db.query(
      "SELECT c.seq, c.version, c.username IS NULL, u.rowid IS NULL, json_quote(u.username), "
      "c.username, u.displayname, u.email, (SELECT version FROM users_search_version) "
      "FROM users_search_changes AS c LEFT JOIN users AS u ON u.username = c.username "
      "WHERE c.seq >= ? ORDER BY c.seq",
      {from.lastChange});
  if (!rows) return std::nullopt;
  std::map<std::string, UserSearchIndex::Change, std::less<>> changes;
  std::optional<SearchPoint> to;
  std::int64_t current = 0;
  while (true) {
    auto more = rows->next();
    if (!more) return std::nullopt;
    if (!*more) break;
    const Row row = rows->row();
    current = row.integer(8);
    if (!to) {
      if (row.integer(0) != from.lastChange || row.integer(1) != from.version) {
        return std::nullopt;
      }
    } else {
      if (row.integer(2) != 0 || changes.size() >= kMostChangesTakenIn) return std::nullopt;
      UserSearchIndex::Change change{row.text(5), std::nullopt, row.text(6), row.text(7)};
      if (row.integer(3) == 0) change.quotedUsername = row.text(4);
      const std::string name = change.username;
      changes.insert_or_assign(name, std::move(change));
    }
    to = SearchPoint{row.integer(1), row.integer(0)};
  }
  // The history must reach the version the table holds.
  if (!to || to->version != current) return std::nullopt;
  if (changes.empty()) return index;
  std::vector<UserSearchIndex::Change> changed;
  changed.reserve(changes.size());
  for (auto& entry : changes) changed.push_back(std::move(entry.second));
  return index->withChanges(*to, std::move(changed));
}

// The index of the table as it is now, from the database's latest: the
// latest itself when the table has not changed since, or with the changes
// made since, or else read anew. It becomes the database's latest.
Result<std::shared_ptr<const UserSearchIndex>> refreshedSearchIndex(Handle& db) {
  return db.userSearch().refresh([&db](const std::shared_ptr<const UserSearchIndex>& latest)
                                     -> Result<std::shared_ptr<const UserSearchIndex>> {
    if (latest) {
      if (auto updated = takeInChanges(db, latest)) return std::move(*updated);
    }
    return readSearchIndex(db);
  });
}

// The latest index when the table has not changed since it was read, or an
// up-to-date one.
Result<std::shared_ptr<const UserSearchIndex>> currentSearchIndex(Handle& db) {
  auto latest = db.userSearch().latest();
  if (latest) {
    auto rows = db.query("SELECT version FROM users_search_version");
    if (!rows) return rows.error();
    auto found = rows->next();
    if (!found) return found.error();
    if (*found && rows->row().integer(0) == latest->point().version) return latest;
  }
  return refreshedSearchIndex(db);
}

// The filter's text as the index looks it up; none when it has none, or one
// the index cannot look up (SQL matches it then).
std::optional<std::string> indexedNeedle(const UserFilter& filter) {
  if (!filter.text) return std::nullopt;
  std::string folded = platform::searchFold(*filter.text);
  if (!UserSearchIndex::searchable(folded)) return std::nullopt;
  return folded;
}

// Whether the text is the filter's only condition: the index then gives the
// page itself, and the count.
bool textAlone(const UserFilter& filter) {
  return !filter.group && !filter.disabled && !filter.expiringWithinDays && !filter.recentSignIns;
}

// How often a search through the index is tried when the table changes
// under it, before SQL matches the text instead.
constexpr int kIndexAttempts = 3;

// Runs a statement with what the latest index found, refreshing the index
// when the statement saw another version of the table: run(index, stale)
// gives the answer, or sets stale, or gives none when it failed. None when
// no answer came (the caller matches the text in SQL).
template <typename T, typename Run>
std::optional<T> throughIndex(Handle& db, Run run) {
  auto index = db.userSearch().latest();
  for (int attempt = 0; attempt < kIndexAttempts; ++attempt) {
    if (!index || attempt > 0) {
      auto refreshed = refreshedSearchIndex(db);
      if (!refreshed) return std::nullopt;
      index = std::move(*refreshed);
    }
    bool stale = false;
    auto answer = run(*index, stale);
    if (!stale) return answer;
  }
  return std::nullopt;
}

// The columns of the statements that check an index against the table: the
// version they saw, and for a page, whether it has no user.
constexpr int kPageVersionColumn = kAttributesColumn + 1;
constexpr int kPageEmptyColumn = kPageVersionColumn + 1;

// The page through the index: the users it found, read in one statement with
// the table's version, which must still be the index's. Its other
// conditions, and then the page, run in SQL. The LEFT JOIN gives one row
// (with NULLs) when there is no user, so that even an empty page says which
// version it saw.
std::optional<UserRows> findThroughIndex(Handle& db, const UserFilter& filter,
                                         std::string_view needle) {
  const bool alone = textAlone(filter);
  const bool pagedInSql = !alone && (filter.limit || filter.offset > 0);
  return throughIndex<UserRows>(
      db, [&](const UserSearchIndex& index, bool& stale) -> std::optional<UserRows> {
        const std::string usernames =
            index.usernamesJson(alone ? index.matches(needle, filter.offset, filter.limit)
                                      : index.matches(needle, 0, std::nullopt));
        FilterClause clause = whereClause(filter, usernames);
        if (pagedInSql) {
          clause.params.emplace_back(filter.limit.value_or(-1));  // -1: no limit
          clause.params.emplace_back(filter.offset);
        }
        auto rows = db.query(
            platform::concat("SELECT u.username, u.displayname, u.email, u.groups, u.disabled, "
                             "u.created_at, u.updated_at, u.expires_at, u.attributes, v.version, "
                             "u.username IS NULL FROM users_search_version AS v LEFT JOIN (",
                             kStoredUserColumnsWithAttributes, clause.sql, " ORDER BY username",
                             pagedInSql ? " LIMIT ? OFFSET ?" : "", ") AS u ORDER BY u.username"),
            clause.params);
        if (!rows) return std::nullopt;
        auto first = rows->next();
        if (!first || !*first) return std::nullopt;
        stale = rows->row().integer(kPageVersionColumn) != index.point().version;
        const bool empty = rows->row().integer(kPageEmptyColumn) != 0;
        return UserRows::afterFirstRow(std::move(*rows), empty);
      });
}

// The count through the index: the text alone is counted in it; with other
// conditions, SQL counts the users it found in one statement with the
// table's version, as findThroughIndex reads the page.
std::optional<std::int64_t> countThroughIndex(Handle& db, const UserFilter& filter,
                                              std::string_view needle) {
  if (textAlone(filter)) {
    auto index = currentSearchIndex(db);
    if (!index) return std::nullopt;
    return (*index)->count(needle);
  }
  return throughIndex<std::int64_t>(
      db, [&](const UserSearchIndex& index, bool& stale) -> std::optional<std::int64_t> {
        const std::string usernames = index.usernamesJson(index.matches(needle, 0, std::nullopt));
        const FilterClause clause = whereClause(filter, usernames);
        auto rows = db.query(platform::concat("SELECT COUNT(*), (SELECT version FROM "
                                              "users_search_version) FROM users",
                                              clause.sql),
                             clause.params);
        if (!rows) return std::nullopt;
        auto counted = rows->next();
        if (!counted || !*counted) return std::nullopt;
        stale = rows->row().integer(1) != index.point().version;
        return rows->row().integer(0);
      });
}

}  // namespace

UserRows UserRows::afterFirstRow(Rows rows, bool empty) {
  UserRows users(std::move(rows));
  users.firstAhead_ = !empty;
  users.ended_ = empty;
  return users;
}

Result<bool> UserRows::next() {
  if (firstAhead_) {
    firstAhead_ = false;
    return true;
  }
  if (ended_) return false;
  return rows_.next();
}

// Merges two sorted cursors, with rows_ already on a row. Take users a, b and c where only b has
// attributes: for a, the attributes cursor reads b, which is greater, and holds it back; for b it
// matches and is used up; for c the cursor is at its end and is dropped. Without an attributes
// cursor (findUsers) the row already carries them.
Result<StoredUser> UserRows::read() {
  auto user = readStoredUser(rows_.row());
  if (!user || !attributes_) return user;
  // Both are in byte order of usernames: the attributes cursor only moves on.
  while (true) {
    if (!attributesAhead_) {
      auto more = attributes_->next();
      if (!more) return more.error();
      if (!*more) {
        // Dropping the cursor releases its connection early and lets the remaining rows take the
        // short way out above.
        attributes_.reset();
        return user;
      }
      attributesAhead_ = true;
    }
    const Row row = attributes_->row();
    const std::string_view name = row.textView(0);
    // This name belongs to a later user: attributesAhead_ stays true, so the next call looks at
    // the same row again before moving the cursor.
    if (name > user->username) return user;
    // The row is used up, whether it matches or not. A smaller name is one the users query did not
    // give, which can happen since the two queries run on separate connections; the loop passes
    // over it.
    attributesAhead_ = false;
    if (name == user->username) {
      user->attributes = row.text(1);
      return user;
    }
  }
}

// Both queries stay open together, so the result holds two pooled connections until the attributes
// cursor ends. They must keep the same ORDER BY, since UserRows::read never goes back.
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
  if (const auto needle = indexedNeedle(filter)) {
    if (auto found = findThroughIndex(db, filter, *needle)) return std::move(*found);
  }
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
  if (const auto needle = indexedNeedle(filter)) {
    if (const auto counted = countThroughIndex(db, filter, *needle)) return *counted;
  }
  const FilterClause clause = whereClause(filter);
  auto rows = db.query(platform::concat("SELECT COUNT(*) FROM users", clause.sql), clause.params);
  if (!rows) return rows.error();
  auto counted = rows->next();
  if (!counted) return counted.error();
  return *counted ? rows->row().integer(0) : 0;
}

// Reads, edits, checks, writes and reads again under one write lock, so no other writer can change
// the row or what the check saw. An empty result means no such user. Otherwise the flag is false
// with the stored user when edit declined, false with the reason added when check refused, and
// true with the user as written after a commit.
Result<std::optional<EditedUser>> editUser(Handle& db, std::string_view username,
                                           const UserEdit& edit, const EditCheck& check) {
  auto transaction = db.begin();
  if (!transaction) return transaction.error();
  auto before = findUserIn(*transaction, username);
  if (!before) return before.error();
  if (!*before) return std::optional<EditedUser>();
  StoredUser& stored = **before;
  // Kept beside the edited fields so that check can compare the state before with the state asked
  // for.
  const EditableUser storedFields{stored.displayName, stored.email,      stored.groups,
                                  stored.disabled,    stored.attributes, stored.expiresAt};
  EditableUser fields = storedFields;
  // Nothing to write: the transaction ends without a change when it goes.
  if (!edit(fields)) return std::optional<EditedUser>(EditedUser{false, std::move(stored)});
  // The check is optional. Its lookups run on the transaction's connection, so their answers still
  // hold when the update runs.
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
  // Read back before the commit, so the caller gets what the table really holds, such as an empty
  // expiry stored as NULL, and a failed read still undoes the update.
  auto after = findUserIn(*transaction, username);
  if (!after) return after.error();
  if (!*after) return Error("the updated user is gone");
  if (auto committed = transaction->commit(); !committed) return committed.error();
  return std::optional<EditedUser>(EditedUser{true, std::move(**after)});
}

// The bound is inclusive and compares texts, so now must have the same form as the stored expiry.
// Users already disabled are left out, so a user is no longer listed once disabled.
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
  // SQLite counts the rows an UPDATE matches, so this is true for an existing user even when the
  // hash is the same as before.
  return *updated > 0;
}

// The two views point into the current row and end with the next step, so visit must copy what it
// keeps. The connection stays borrowed throughout: a database call made inside visit uses another
// one.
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

// The SQL function compares whole group names byte for byte, so "admin" finds neither "Admin" nor
// "admins". Without ORDER BY the order of the members is not fixed.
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

// The short insert is enough only when both extra fields are empty; one of them alone takes the
// longer statement, which writes both. A broken constraint comes back as a conflict error.
Status insertUser(Handle& db, const UserFields& user) {
  auto inserted = user.attributes.empty() && user.expiresAt.empty()
                      ? db.exec(kInsert, fieldParams(user))
                      : db.exec(kInsertWithExpiry, fieldParamsWithAll(user));
  if (!inserted) return inserted.error();
  return platform::success();
}

// This lookup owns a pooled connection until it ends, but no transaction: each question sees the
// database as it is at that moment. Where the answer must still hold at a write, the lookup is
// built on the transaction instead.
Result<UsersLookup> UsersLookup::open(Handle& db) {
  auto connection = db.acquire();
  if (!connection) return connection.error();
  return UsersLookup(std::move(*connection));
}

// In each SQL text passed here ?1 is the value looked for and ?2 the username to leave out, so
// that a user does not clash with their own row. One step is enough, since only the existence of a
// row matters, and the statement ends on return, leaving no read open.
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
  // The GLOB pattern matches a text with any character outside the range from space to tilde. So
  // "bob" is compared as upper('bob'), "BOB", while "Zoë" goes through the service's function.
  // Empty values are skipped, or all users without an email would match each other. The column and
  // function names become part of the SQL, so they must be constants and never input.
  return platform::concat("SELECT 1 FROM users WHERE ", column, " != '' AND username != ?2 AND ",
                          "CASE WHEN ", column, " GLOB '*[^ -~]*' THEN ", function, "(", column,
                          ") = ?1 ELSE ", asciiFunction, "(", column, ") = ?1 END LIMIT 1");
}

}  // namespace

// The key is compared as it is, so the caller must already have folded it the way
// quorvane_search_key folds the column.
Result<bool> UsersLookup::emailWithSearchKey(std::string_view key, std::string_view except) {
  return any(searchScan("email", "quorvane_search_key", "upper"), key, except);
}

// As above, the caller passes a text already lowered as quorvane_go_lower does it.
Result<bool> UsersLookup::emailLoweredTo(std::string_view lowered, std::string_view except) {
  return any(searchScan("email", "quorvane_go_lower", "lower"), lowered, except);
}

Result<bool> UsersLookup::usernameWithSearchKey(std::string_view key, std::string_view except) {
  return any(searchScan("username", "quorvane_search_key", "upper"), key, except);
}

// The check and the insert share one transaction, so a name found free stays free until the row is
// in. An empty value means the user was inserted; a text is the reason check gave for refusing.
Result<std::optional<std::string>> insertUser(Handle& db, const UserFields& user,
                                              const UserCheck& check) {
  auto transaction = db.begin();
  if (!transaction) return transaction.error();
  UsersLookup others(*transaction);
  auto refusal = check(others);
  // Covers both a failed check and a refusal. The transaction goes without a commit, and nothing
  // has been written.
  if (!refusal || *refusal) return refusal;
  const bool plain = user.attributes.empty() && user.expiresAt.empty();
  // Declared after the transaction, so it ends first: the statement is back in the connection's
  // cache before the connection is back in the pool.
  auto statement = transaction->prepare(plain ? kInsert : kInsertWithExpiry);
  if (!statement) return statement.error();
  if (auto bound = statement->bind(plain ? fieldParams(user) : fieldParamsWithAll(user)); !bound) {
    return bound.error();
  }
  if (auto stepped = statement->step(); !stepped) return stepped.error();
  if (auto committed = transaction->commit(); !committed) return committed.error();
  return std::optional<std::string>();
}

// The count is taken inside the DELETE itself. With two users left and two callers each deleting
// one, the second statement runs after the first, counts 1 and deletes nothing; a count taken
// beforehand could let both through.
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

// Whether rows read in parts are the table: each username once, as many as
// the table counts. The rowids are the table's own (usernames are its key),
// so a VACUUM between two parts' reads may number them anew without a
// change logged, and rows would then come twice or not at all.
bool isWholeTable(Handle& db, const FileRows& rows) {
  auto counted = db.query("SELECT COUNT(*) FROM users");
  if (!counted) return false;
  auto found = counted->next();
  if (!found || !*found ||
      counted->row().integer(0) != static_cast<std::int64_t>(rows.rows().size())) {
    return false;
  }
  std::vector<std::string_view> usernames;
  usernames.reserve(rows.rows().size());
  for (const UserFields& row : rows.rows()) usernames.push_back(row.username);
  std::sort(usernames.begin(), usernames.end());
  return std::adjacent_find(usernames.begin(), usernames.end()) == usernames.end();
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
  if (!isWholeTable(db, all)) return std::nullopt;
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

// Prepares both inserts once, for any number of put calls in the same transaction. The numbered
// parameters let the subquery use the username again without a second binding; for a new user it
// finds no row, and the expiry is NULL.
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
  // Moving is possible because the statements refer to the Connection object on the heap, whose
  // address stays the same when the transaction that holds it moves.
  return UserImport(std::move(*transaction), std::move(*statement), std::move(*withAttributes));
}

Status UserImport::put(const UserFields& user) {
  const bool hasAttributes = !user.attributes.empty();
  Statement& statement = hasAttributes ? withAttributes_ : statement_;
  // The previous put left this statement stepped, and SQLite refuses to bind to one that has not
  // been reset. Clearing the old bindings also keeps values of the last user out of this row.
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
  // SQLite makes all changes of a RETURNING statement in its first step, before it gives a row, so
  // one step does the whole update.
  auto changed = statement->step();
  // Reset, so that no statement is still running when the transaction commits.
  statement->reset();
  return changed;
}

}  // namespace

// Writes only while the table still holds the hash the caller saw. With seen A and new B, a stored
// A becomes B and gives true; a stored C stays and gives false, as do a missing user and a stored
// hash that is already the new one.
Result<bool> UserImport::takeOverPassword(std::string_view username, std::string_view passwordHash,
                                          std::string_view seen) {
  return changedRow(
      transaction_,
      "UPDATE users SET password_hash = ?1 WHERE username = ?2 AND password_hash = ?3 "
      "AND password_hash != ?1 RETURNING 1",
      {passwordHash, username, seen});
}

// The same compare and set for the attributes: a change made in the table since seen was read wins
// over the new text.
Result<bool> UserImport::takeOverAttributes(std::string_view username, std::string_view attributes,
                                            std::string_view seen) {
  return changedRow(transaction_,
                    "UPDATE users SET attributes = ?1 WHERE username = ?2 AND attributes = ?3 AND "
                    "attributes != ?1 RETURNING 1",
                    {attributes, username, seen});
}

// False for a user who is missing or already disabled, so true always means that this call changed
// the row.
Result<bool> UserImport::disable(std::string_view username) {
  return changedRow(transaction_,
                    "UPDATE users SET disabled = 1 WHERE username = ? AND disabled = 0 RETURNING 1",
                    {username});
}

// Everything put, taken over or disabled takes effect here together; an import that ends without
// this call leaves the table as it was.
Status UserImport::commit() {
  if (auto ok = transaction_.commit(); !ok) return wrap("failed to commit transaction", ok.error());
  return platform::success();
}

}  // namespace quorvane::database
