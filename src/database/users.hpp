#pragma once

// Every SQL statement on the users table lives here, so that a new column is
// added in one place. Callers get plain records and wrap the errors with what
// they were doing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/handle.hpp"
#include "platform/text_store.hpp"

namespace quorvane::database {

// The columns of one user as the service writes them: the digest as Authelia
// printed it, the groups as group list text.
struct UserFields {
  std::string_view username;
  std::string_view displayName;
  std::string_view email;
  std::string_view passwordHash;
  std::string_view groups;
  bool disabled = false;
  // Authelia 4.39's further attributes as canonical JSON (attributesToJson);
  // empty when the user has none.
  std::string_view attributes = {};
  // When the account expires (SQLite's UTC text); empty for never.
  std::string_view expiresAt = {};
};

// A user as the API shows it: everything but the digest, the timestamps as
// stored (SQLite's CURRENT_TIMESTAMP text).
struct StoredUser {
  std::string username;
  std::string displayName;
  std::string email;
  std::string groups;  // group list text
  bool disabled = false;
  std::string createdAt;
  std::string updatedAt;
  std::string attributes = {};  // canonical JSON; empty when none
  std::string expiresAt = {};   // SQLite's UTC text; empty for never
};

// The users of a listing, read one after the other; the connection is held
// until this ends.
class UserRows {
 public:
  explicit UserRows(Rows rows) : rows_(std::move(rows)) {}
  // rows without the attributes column, ordered by username, and the
  // attributes of the users that have some, in the same order.
  UserRows(Rows rows, Rows attributes)
      : rows_(std::move(rows)), attributes_(std::move(attributes)) {}
  // rows whose first row the caller has read already: the first user, or,
  // when empty, a row that only says there is none.
  static UserRows afterFirstRow(Rows rows, bool empty);

  // true when a row is ready; false at the end; an error when stepping fails.
  Result<bool> next();
  // The current row; an error when a column cannot be read (a disabled value
  // that is no boolean).
  Result<StoredUser> read();

 private:
  Rows rows_;
  std::optional<Rows> attributes_;
  bool attributesAhead_ = false;  // attributes_ holds a row not yet matched
  bool firstAhead_ = false;       // rows_ is on a row next() has not handed out
  bool ended_ = false;            // rows_ has no user (left)
};

// Every user, ordered by username in byte order.
Result<UserRows> listUsers(Handle& db);

// One user by name; none when there is no such user.
Result<std::optional<StoredUser>> findUser(Handle& db, std::string_view username);

// Whether a user of that name exists (names compare byte for byte).
Result<bool> userExists(Handle& db, std::string_view username);

// Inserts a new user; fails on the primary key when the name is taken.
Status insertUser(Handle& db, const UserFields& user);

// What the rules about Authelia's search settings ask of the users other
// than one (users/search_rules): each answers whether a user other than
// `except` matches.
class OtherUsers {
 public:
  virtual ~OtherUsers() = default;
  // A user named exactly so.
  virtual Result<bool> named(std::string_view username, std::string_view except) = 0;
  // A user whose e-mail address has this quorvane_search_key.
  virtual Result<bool> emailWithSearchKey(std::string_view key, std::string_view except) = 0;
  // A user whose e-mail address, lowered as Go lowers it, is this text.
  virtual Result<bool> emailLoweredTo(std::string_view lowered, std::string_view except) = 0;
  // A user whose username has this quorvane_search_key.
  virtual Result<bool> usernameWithSearchKey(std::string_view key, std::string_view except) = 0;
};

// OtherUsers read from the users table: inside the transaction that writes a
// user, so that what they find still holds when the write commits, or on a
// connection of their own for a question only (a dry run).
class UsersLookup final : public OtherUsers {
 public:
  explicit UsersLookup(const Transaction& transaction) : transaction_(&transaction) {}
  static Result<UsersLookup> open(Handle& db);

  Result<bool> named(std::string_view username, std::string_view except) override;
  Result<bool> emailWithSearchKey(std::string_view key, std::string_view except) override;
  Result<bool> emailLoweredTo(std::string_view lowered, std::string_view except) override;
  Result<bool> usernameWithSearchKey(std::string_view key, std::string_view except) override;

 private:
  explicit UsersLookup(PooledConnection connection) : connection_(std::move(connection)) {}
  Result<bool> any(std::string_view sql, std::string_view value, std::string_view except);

  const Transaction* transaction_ = nullptr;
  std::optional<PooledConnection> connection_;
};

// Decides, inside a write's transaction, whether the write may go on: a
// refusal (the reason) stops it; an error is a failed lookup.
using UserCheck = std::function<Result<std::optional<std::string>>(UsersLookup& others)>;

// insertUser after the check, in one BEGIN IMMEDIATE transaction: the check
// sees the table as the insert finds it. The refusal when the check refused
// (nothing inserted), none when the user was inserted.
Result<std::optional<std::string>> insertUser(Handle& db, const UserFields& user,
                                              const UserCheck& check);

// How deleteUnlessLast ended.
enum class Deletion { deleted, notFound, lastUser };

// Deletes a user unless it is the only one left: Authelia refuses to start
// with a users file that holds no user. One statement decides both, so two
// deletions at once can never leave the table empty.
Result<Deletion> deleteUnlessLast(Handle& db, std::string_view username);

// Which users a listing shows: every condition that is set must hold.
struct UserFilter {
  // A text the username, display name or e-mail address holds, accents and
  // letter case aside (platform::searchFold).
  std::optional<std::string> text = std::nullopt;
  // A group the user has, as the API shows the groups (readGroupList).
  std::optional<std::string> group = std::nullopt;
  // Disabled or not, as the API shows it.
  std::optional<bool> disabled = std::nullopt;
  // Enabled and expiring within this many days from now (or already due).
  std::optional<std::int64_t> expiringWithinDays = std::nullopt;
  // Dormant accounts: none who signed in to Authelia (a successful first
  // factor) in the last this many days; those who never signed in remain.
  std::optional<std::int64_t> dormantDays = std::nullopt;
  // For dormantDays, the usernames who did sign in within it, as a JSON
  // array: the users service fills it in from Authelia's storage.
  std::optional<std::string> recentSignIns = std::nullopt;
  // At most this many users, after the first offset matching ones; none: all.
  std::optional<std::int64_t> limit = std::nullopt;
  std::int64_t offset = 0;
};

// The users that match the filter, ordered by username in byte order, the
// page of them that limit and offset give. A text is looked up in the
// database's search index (database/user_search.hpp), read again when the
// table changed, and only the rows found are read; the other conditions run
// in SQLite, which reads the table row by row (and so does a text the index
// cannot look up). Either way only the page is read out.
Result<UserRows> findUsers(Handle& db, const UserFilter& filter);

// How many users match the filter, limit and offset aside. Counted apart from
// findUsers: a change made in between can make the two differ by it.
Result<std::int64_t> countUsers(Handle& db, const UserFilter& filter);

// The fields of a user that an update can change, as stored.
struct EditableUser {
  std::string displayName;
  std::string email;
  std::string groups;  // group list text
  bool disabled = false;
  std::string attributes = {};  // canonical JSON; empty when none
  std::string expiresAt = {};   // SQLite's UTC text; empty for never
};

// Decides a user's new fields from the stored ones: true to write them, false
// to leave the user as it is.
using UserEdit = std::function<bool(EditableUser& fields)>;

struct EditedUser {
  bool written = false;
  StoredUser user;  // as stored after the edit
  // Why the check of editUser refused the edit (nothing written).
  std::optional<std::string> refusal = std::nullopt;
};

// Decides, inside the edit's transaction, whether edited fields may be
// written over the stored ones (see UserCheck).
using EditCheck = std::function<Result<std::optional<std::string>>(
    UsersLookup& others, const EditableUser& stored, const EditableUser& edited)>;

// Reads a user, lets edit decide, and writes the fields back with one UPDATE
// when it answers true, all in one BEGIN IMMEDIATE transaction: concurrent
// edits of one user apply one after the other, each to the result of the one
// before, and a deletion comes wholly before or after. None when there is no
// such user. The UPDATE fires the users triggers (updated_at, sync_logs).
// With a check, the edited fields are written only when it finds nothing
// against them; its refusal comes back in EditedUser::refusal.
Result<std::optional<EditedUser>> editUser(Handle& db, std::string_view username,
                                           const UserEdit& edit, const EditCheck& check = nullptr);

// The enabled users whose expiry is at or before now (SQLite's UTC text), by name.
Result<std::vector<std::string>> usersDueToExpire(Handle& db, std::string_view now);

// Replaces a user's digest (a password reset); false when there is no such user.
Result<bool> replacePasswordHash(Handle& db, std::string_view username,
                                 std::string_view passwordHash);

// Calls visit with every user's name and group list text, in no particular
// order; the views are valid only during the call.
Status visitUserGroups(
    Handle& db,
    const std::function<void(std::string_view username, std::string_view groups)>& visit);

// The names of the users that have the group (as readGroupList reads their
// groups), in no particular order.
Result<std::vector<std::string>> groupMembers(Handle& db, std::string_view group);

// What the users file may hold of a user differently from the table: the
// password digest (Authelia's portal writes it) and the attributes (hand
// edits), canonical JSON or "" for none.
struct DigestAndAttributes {
  std::string digest;
  std::string attributes;
  // Not one of those fields, but what a start that finds the file older than
  // the table compares: whether the user may sign in.
  bool disabled = false;
  bool operator==(const DigestAndAttributes&) const = default;
};

// Every user's columns that the users file holds (UserFields without the
// expiry), from one read of the table: the texts kept in large blocks rather
// than one allocation each.
class FileRows {
 public:
  using Texts = std::vector<std::unique_ptr<platform::TextStore>>;

  FileRows() { texts_.push_back(std::make_unique<platform::TextStore>()); }

  // Room for this many rows.
  void reserve(std::size_t rows) { rows_.reserve(rows); }
  // Adds a row, its texts copied.
  void add(const UserFields& row);
  // Takes other's rows after these, their texts kept with them.
  void append(FileRows&& other);
  // In the order added; usernames are unique when read from the table.
  const std::vector<UserFields>& rows() const { return rows_; }
  // The digest, attributes and disabled flag of a row.
  static DigestAndAttributes digestAndAttributesOf(const UserFields& row);
  // The texts the rows are views of, the rows let go: for views of them
  // made elsewhere, which stay valid as long as the stores.
  Texts releaseTexts() &&;

 private:
  Texts texts_;  // new texts go into the last; their views stay put when the rows move
  std::vector<UserFields> rows_;
};

// The columns the users file holds of the users of these names that exist,
// in that order. Errors as visitUsersForFile's.
Result<FileRows> fileRowsOf(Handle& db, std::span<const std::string> usernames);

// Every user's columns that the users file holds (room made for expected
// rows). A read: it never waits for a writer. Errors as visitUsersForFile's.
Result<FileRows> readFileRows(Handle& db, std::size_t expected = 0);

// Calls visit for every user with the columns the users file needs, in no
// particular order; the views are valid only during the call. Errors read
// "failed to query users: ...", "failed to scan user row: ..." or
// "row iteration error: ...".
Status visitUsersForFile(Handle& db, const std::function<void(const UserFields&)>& visit);

// Writes what the users file gives the table in one transaction: whole
// users, replacing users of the same name, and digests or attributes taken
// over. All of them or none; rolled back unless committed.
class UserImport {
 public:
  // Errors read "failed to begin transaction: ..." or "failed to prepare statement: ...".
  static Result<UserImport> begin(Handle& db);

  Status put(const UserFields& user);
  // Replaces the user's digest (or attributes) with the file's when the row
  // still holds seen, the value the caller compared it with; false when it
  // does not (changed through the API since, or deleted): the newer value stays.
  Result<bool> takeOverPassword(std::string_view username, std::string_view passwordHash,
                                std::string_view seen);
  Result<bool> takeOverAttributes(std::string_view username, std::string_view attributes,
                                  std::string_view seen);
  // Disables the user; false when there is no such user or they are disabled already.
  Result<bool> disable(std::string_view username);
  // Errors read "failed to commit transaction: ...".
  Status commit();

 private:
  UserImport(Transaction transaction, Statement statement, Statement withAttributes)
      : transaction_(std::move(transaction)),
        statement_(std::move(statement)),
        withAttributes_(std::move(withAttributes)) {}

  Transaction transaction_;  // declared first so the statements are finalized before the rollback
  Statement statement_;
  Statement withAttributes_;  // for the users that have attributes
};

}  // namespace quorvane::database
