#include "database/database.hpp"

#include <set>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvane::database {
namespace {

using platform::concat;
using platform::wrap;

constexpr const char* kInitialSchema = R"sql(BEGIN TRANSACTION;

CREATE TABLE IF NOT EXISTS api_admins (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    token_hash TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS users (
    username TEXT PRIMARY KEY,
    displayname TEXT NOT NULL,
    email TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    groups TEXT NOT NULL DEFAULT '[]',
    disabled BOOLEAN NOT NULL DEFAULT FALSE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS sync_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    operation TEXT NOT NULL,
    username TEXT,
    success BOOLEAN NOT NULL DEFAULT TRUE,
    error TEXT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_users_email ON users(email);
CREATE INDEX IF NOT EXISTS idx_users_groups ON users(groups);
CREATE INDEX IF NOT EXISTS idx_sync_logs_timestamp ON sync_logs(timestamp);
CREATE INDEX IF NOT EXISTS idx_sync_logs_username ON sync_logs(username);

INSERT OR IGNORE INTO api_admins (name, token_hash) SELECT 'bootstrap_admin', '' WHERE NOT EXISTS (SELECT 1 FROM api_admins);

CREATE TRIGGER IF NOT EXISTS update_api_admins_timestamp
    AFTER UPDATE ON api_admins
BEGIN
    UPDATE api_admins SET updated_at = CURRENT_TIMESTAMP WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS update_users_timestamp
    AFTER UPDATE ON users
BEGIN
    UPDATE users SET updated_at = CURRENT_TIMESTAMP WHERE username = NEW.username;
END;

CREATE TRIGGER IF NOT EXISTS log_user_changes
    AFTER INSERT ON users
BEGIN
    INSERT INTO sync_logs (operation, username, success) VALUES ('CREATE', NEW.username, TRUE);
END;

CREATE TRIGGER IF NOT EXISTS log_user_updates
    AFTER UPDATE ON users
BEGIN
    INSERT INTO sync_logs (operation, username, success) VALUES ('UPDATE', NEW.username, TRUE);
END;

CREATE TRIGGER IF NOT EXISTS log_user_deletes
    AFTER DELETE ON users
BEGIN
    INSERT INTO sync_logs (operation, username, success) VALUES ('DELETE', OLD.username, TRUE);
END;

COMMIT;
)sql";

// Named administrator tokens and the audit trail. Only new tables and an
// index, each created only if missing: like the first script, it can run
// again over a schema that has them (a record lost after the COMMIT) and
// change nothing. api_admins keeps its columns; a named token is an
// api_admins row (so the bootstrap seeding sees a usable administrator)
// whose public id and last use live beside it, keyed by the row's id, which
// AUTOINCREMENT never hands out twice.
constexpr const char* kAdminTokensAndAudit = R"sql(BEGIN TRANSACTION;

CREATE TABLE IF NOT EXISTS api_admin_tokens (
    admin_id INTEGER PRIMARY KEY,
    token_id TEXT UNIQUE,
    last_used_at DATETIME
);

CREATE TABLE IF NOT EXISTS audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time DATETIME DEFAULT CURRENT_TIMESTAMP,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    username TEXT NOT NULL,
    success BOOLEAN NOT NULL,
    detail TEXT NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS idx_audit_log_username ON audit_log(username);

COMMIT;
)sql";

// Authelia 4.39's further user attributes (given_name, address, extra, ...)
// as one canonical JSON object per user (authelia/attributes_json.hpp); the
// empty text when the user has none. SQLite has no ADD COLUMN IF NOT EXISTS:
// kUserAttributesInPlace tells a column already added from a script whose
// record was lost after its COMMIT.
constexpr const char* kUserAttributes = R"sql(BEGIN TRANSACTION;

ALTER TABLE users ADD COLUMN attributes TEXT NOT NULL DEFAULT '';

COMMIT;
)sql";

constexpr const char* kUserAttributesInPlace =
    "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'attributes'";

// What the sync engine wrote into Authelia's users file last, kept in the
// database so that a copy of it is complete: which users file, the
// fingerprint of the file the last sync wrote (its size and hash), and one
// row per entry (a hash of a username with its password digest, or with its
// attributes) of that file (in_last_file 1) or of the file it replaced (0).
// A sync commits it before it renames its file into place. trusted is 0
// only while the state moved from an older build's state file could not be
// read; the next sync writes a trusted one. (database/users_file_state.hpp)
constexpr const char* kUsersFileState = R"sql(BEGIN TRANSACTION;

CREATE TABLE IF NOT EXISTS users_file_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    users_path TEXT NOT NULL,
    file_size INTEGER NOT NULL,
    file_hash INTEGER NOT NULL,
    trusted BOOLEAN NOT NULL DEFAULT TRUE,
    written_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS users_file_entries (
    entry INTEGER PRIMARY KEY,
    in_last_file BOOLEAN NOT NULL
);

COMMIT;
)sql";

// The audit trail's `changes` member: what each change did to the user's
// fields, as a JSON object text (database/audit.hpp); '' for the rows
// written before it was kept.
constexpr const char* kAuditChanges = R"sql(BEGIN TRANSACTION;

ALTER TABLE audit_log ADD COLUMN changes TEXT NOT NULL DEFAULT '';

COMMIT;
)sql";

// What the service keeps about deleted users: each deleted username with
// when and by whom (a new user given the name inherits what Authelia keeps
// under it), and the clean-ups of their second factors and bans in
// Authelia's storage still to be done (database/departed_users.hpp).
constexpr const char* kDepartedUsers = R"sql(BEGIN TRANSACTION;

CREATE TABLE IF NOT EXISTS deleted_usernames (
    username TEXT PRIMARY KEY,
    deleted_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    deleted_by TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS factor_cleanups (
    username TEXT PRIMARY KEY,
    requested_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    log_id INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT ''
);

COMMIT;
)sql";

constexpr const char* kAuditChangesInPlace =
    "SELECT COUNT(*) FROM pragma_table_info('audit_log') WHERE name = 'changes'";

// Account expiry: the moment the service disables the user itself, SQLite's
// UTC text (as CURRENT_TIMESTAMP writes it), NULL for none; the index holds
// only the users that have one, for the expiry's lookups.
constexpr const char* kUserExpiry = R"sql(BEGIN TRANSACTION;

ALTER TABLE users ADD COLUMN expires_at TEXT;
CREATE INDEX IF NOT EXISTS idx_users_expires_at ON users(expires_at) WHERE expires_at IS NOT NULL;

COMMIT;
)sql";

constexpr const char* kUserExpiryInPlace =
    "SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'expires_at'";

// What the search's index of the users in memory is checked against
// (database/user_search.hpp), kept by triggers, so that changes made outside
// the service (an operator's sqlite3) count too: users_search_version gets a
// new random value at every insert and delete of a user and every change of
// a username, display name or e-mail address, and users_search_changes notes
// the usernames concerned with the version each change gave, its latest 4096
// rows, so that an index can take in the changes since it was read instead
// of reading every user again. Plain SQL, which any sqlite3 runs. Only
// creates what is missing, so it can run again.
constexpr const char* kUsersSearch = R"sql(BEGIN TRANSACTION;

CREATE TABLE IF NOT EXISTS users_search_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL
);

INSERT OR IGNORE INTO users_search_version (id, version) VALUES (1, random());

CREATE TABLE IF NOT EXISTS users_search_changes (
    seq INTEGER PRIMARY KEY,
    username TEXT,
    version INTEGER NOT NULL
);

CREATE TRIGGER IF NOT EXISTS users_search_after_insert
    AFTER INSERT ON users
BEGIN
    UPDATE users_search_version SET version = random();
    INSERT INTO users_search_changes (username, version)
        SELECT NEW.username, version FROM users_search_version;
    DELETE FROM users_search_changes WHERE seq <= last_insert_rowid() - 4096;
END;

CREATE TRIGGER IF NOT EXISTS users_search_after_delete
    AFTER DELETE ON users
BEGIN
    UPDATE users_search_version SET version = random();
    INSERT INTO users_search_changes (username, version)
        SELECT OLD.username, version FROM users_search_version;
    DELETE FROM users_search_changes WHERE seq <= last_insert_rowid() - 4096;
END;

CREATE TRIGGER IF NOT EXISTS users_search_after_update
    AFTER UPDATE OF username, displayname, email ON users
    WHEN NEW.username IS NOT OLD.username OR NEW.displayname IS NOT OLD.displayname
        OR NEW.email IS NOT OLD.email
BEGIN
    UPDATE users_search_version SET version = random();
    INSERT INTO users_search_changes (username, version)
        SELECT OLD.username, version FROM users_search_version;
    INSERT INTO users_search_changes (username, version)
        SELECT NEW.username, version FROM users_search_version
        WHERE NEW.username IS NOT OLD.username;
    DELETE FROM users_search_changes WHERE seq <= last_insert_rowid() - 4096;
END;

COMMIT;
)sql";

// While a sync's rename is pending (its state committed, its file not yet
// renamed into place), the fingerprint of the file that rename replaces:
// until the rename is known to be done either file may be in place, and the
// start tells which one it finds. NULL once the rename is done (the sync
// clears it right after), for a state the start saved itself, and for states
// older builds saved. (database/users_file_state.hpp)
constexpr const char* kUsersFileReplaced = R"sql(BEGIN TRANSACTION;

ALTER TABLE users_file_state ADD COLUMN replaces_size INTEGER;
ALTER TABLE users_file_state ADD COLUMN replaces_hash INTEGER;

COMMIT;
)sql";

constexpr const char* kUsersFileReplacedInPlace =
    "SELECT COUNT(*) FROM pragma_table_info('users_file_state') WHERE name = 'replaces_size'";

Result<std::set<std::int64_t>> appliedVersions(Handle& db) {
  auto rows = db.query("SELECT version FROM schema_migrations ORDER BY version");
  if (!rows) return wrap("failed to query applied migrations", rows.error());
  std::set<std::int64_t> versions;
  while (true) {
    auto more = rows->next();
    if (!more) return wrap("row iteration error", more.error());
    if (!*more) return versions;
    versions.insert(rows->row().integer(0));
  }
}

// The script runs on one connection; when it stops halfway its own
// transaction is rolled back, so nothing of it remains.
Status runScript(Handle& db, const Migration& migration) {
  if (!migration.inPlace.empty()) {
    auto rows = db.query(migration.inPlace);
    if (!rows) return rows.error();
    auto found = rows->next();
    if (!found) return found.error();
    if (*found && rows->row().integer(0) > 0) return platform::success();
  }
  auto connection = db.acquire();
  if (!connection) return connection.error();
  auto ran = (*connection)->runScript(migration.sql);
  if (!ran && sqlite3_get_autocommit((*connection)->raw()) == 0) {
    (void)(*connection)->runScript("ROLLBACK");
  }
  return ran;
}

Status ensureMigrationsTable(Handle& db) {
  auto rows = db.query(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_migrations'");
  if (!rows) return wrap("failed to check migrations table", rows.error());
  auto found = rows->next();
  if (!found) return wrap("failed to check migrations table", found.error());
  const bool exists = *found && rows->row().integer(0) > 0;
  if (exists) return platform::success();
  auto created = db.exec(
      "CREATE TABLE schema_migrations ( version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
      "applied_at DATETIME DEFAULT CURRENT_TIMESTAMP )");
  if (!created) return wrap("failed to create migrations table", created.error());
  return platform::success();
}

}  // namespace

const std::vector<Migration>& migrationFiles() {
  static const std::vector<Migration> migrations = {
      {1, "initial_schema", kInitialSchema},
      {2, "admin_tokens_and_audit", kAdminTokensAndAudit},
      {3, "user_attributes", kUserAttributes, kUserAttributesInPlace},
      {4, "users_file_state", kUsersFileState},
      {5, "audit_changes", kAuditChanges, kAuditChangesInPlace},
      {6, "departed_users", kDepartedUsers},
      {7, "user_expiry", kUserExpiry, kUserExpiryInPlace},
      {8, "users_search", kUsersSearch},
      {9, "users_file_replaced", kUsersFileReplaced, kUsersFileReplacedInPlace}};
  return migrations;
}

Status runMigrations(Handle& db) {
  if (auto ok = ensureMigrationsTable(db); !ok) return ok;
  auto applied = appliedVersions(db);
  if (!applied) return applied.error();
  for (const auto& migration : migrationFiles()) {
    if (applied->contains(migration.version)) continue;
    if (auto ok = runScript(db, migration); !ok) {
      return wrap(concat("migration ", migration.version, " failed"), ok.error());
    }
    auto recorded = db.exec("INSERT INTO schema_migrations (version, name) VALUES (?, ?)",
                            {std::int64_t{migration.version}, migration.name});
    if (!recorded) {
      return wrap(concat("failed to record migration ", migration.version), recorded.error());
    }
    platform::printLine(
        concat("✓ Applied migration: ", migration.name, " (v", migration.version, ")"));
  }
  return platform::success();
}

Result<HandlePtr> Init(const std::string& dbPath) {
  const std::string directory = platform::directoryOf(dbPath);
  if (directory != "." && directory != "/") {
    if (auto ok = platform::makeDirectories(directory, 0755); !ok) {
      return wrap("failed to create database directory", ok.error());
    }
  }
  auto db = std::make_shared<Handle>(dbPath);
  if (auto ok = db->ping(); !ok) {
    db->close();
    return wrap("database ping failed", ok.error());
  }
  if (auto ok = db->exec("PRAGMA foreign_keys = ON"); !ok) {
    db->close();
    return wrap("failed to enable foreign keys", ok.error());
  }
  if (auto ok = db->exec("PRAGMA busy_timeout = 5000"); !ok) {
    db->close();
    return wrap("failed to set busy timeout", ok.error());
  }
  if (auto ok = runMigrations(*db); !ok) {
    db->close();
    return wrap("migrations failed", ok.error());
  }
  return db;
}

}  // namespace quorvane::database
