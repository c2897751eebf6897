#include "database/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <thread>

#include "database/group_list.hpp"
#include "database/users.hpp"
#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::column;
using testing::initQuietly;
using testing::TempDir;

constexpr const char* kAllApplied =
    "✓ Applied migration: initial_schema (v1)\n"
    "✓ Applied migration: admin_tokens_and_audit (v2)\n"
    "✓ Applied migration: user_attributes (v3)\n"
    "✓ Applied migration: users_file_state (v4)\n"
    "✓ Applied migration: audit_changes (v5)\n"
    "✓ Applied migration: departed_users (v6)\n"
    "✓ Applied migration: user_expiry (v7)\n"
    "✓ Applied migration: users_search (v8)\n"
    "✓ Applied migration: users_file_replaced (v9)\n"
    "✓ Applied migration: users_file_seal (v10)\n";

TEST(Init, NewFileGetsExactlyTheSchema) {
  TempDir dir;
  std::string printed;
  auto db = initQuietly(dir / "q.db", &printed);
  EXPECT_EQ(printed, kAllApplied);

  const std::vector<std::string> expected = {
      "index|idx_audit_log_username|audit_log|CREATE INDEX idx_audit_log_username ON "
      "audit_log(username)",
      "index|idx_sync_logs_timestamp|sync_logs|CREATE INDEX idx_sync_logs_timestamp ON "
      "sync_logs(timestamp)",
      "index|idx_sync_logs_username|sync_logs|CREATE INDEX idx_sync_logs_username ON "
      "sync_logs(username)",
      "index|idx_users_email|users|CREATE INDEX idx_users_email ON users(email)",
      "index|idx_users_expires_at|users|CREATE INDEX idx_users_expires_at ON users(expires_at) "
      "WHERE expires_at IS NOT NULL",
      "index|idx_users_groups|users|CREATE INDEX idx_users_groups ON users(groups)",
      "index|sqlite_autoindex_api_admin_tokens_1|api_admin_tokens|",
      "index|sqlite_autoindex_api_admins_1|api_admins|",
      "index|sqlite_autoindex_deleted_usernames_1|deleted_usernames|",
      "index|sqlite_autoindex_factor_cleanups_1|factor_cleanups|",
      "index|sqlite_autoindex_users_1|users|",
      "table|api_admin_tokens|api_admin_tokens|CREATE TABLE api_admin_tokens (\n"
      "    admin_id INTEGER PRIMARY KEY,\n"
      "    token_id TEXT UNIQUE,\n"
      "    last_used_at DATETIME\n)",
      "table|api_admins|api_admins|CREATE TABLE api_admins (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    name TEXT NOT NULL UNIQUE,\n"
      "    token_hash TEXT NOT NULL,\n"
      "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
      "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n)",
      "table|audit_log|audit_log|CREATE TABLE audit_log (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    time DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
      "    actor TEXT NOT NULL,\n"
      "    action TEXT NOT NULL,\n"
      "    username TEXT NOT NULL,\n"
      "    success BOOLEAN NOT NULL,\n"
      "    detail TEXT NOT NULL DEFAULT ''\n, changes TEXT NOT NULL DEFAULT '')",
      "table|deleted_usernames|deleted_usernames|CREATE TABLE deleted_usernames (\n"
      "    username TEXT PRIMARY KEY,\n"
      "    deleted_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
      "    deleted_by TEXT NOT NULL\n)",
      "table|factor_cleanups|factor_cleanups|CREATE TABLE factor_cleanups (\n"
      "    username TEXT PRIMARY KEY,\n"
      "    requested_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
      "    log_id INTEGER NOT NULL,\n"
      "    attempts INTEGER NOT NULL DEFAULT 0,\n"
      "    last_error TEXT NOT NULL DEFAULT ''\n)",
      "table|schema_migrations|schema_migrations|CREATE TABLE schema_migrations ( version INTEGER "
      "PRIMARY KEY, name TEXT NOT NULL, applied_at DATETIME DEFAULT CURRENT_TIMESTAMP )",
      "table|sqlite_sequence|sqlite_sequence|CREATE TABLE sqlite_sequence(name,seq)",
      "table|sync_logs|sync_logs|CREATE TABLE sync_logs (\n"
      "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    operation TEXT NOT NULL,\n"
      "    username TEXT,\n"
      "    success BOOLEAN NOT NULL DEFAULT TRUE,\n"
      "    error TEXT,\n"
      "    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP\n)",
      "table|users|users|CREATE TABLE users (\n"
      "    username TEXT PRIMARY KEY,\n"
      "    displayname TEXT NOT NULL,\n"
      "    email TEXT NOT NULL,\n"
      "    password_hash TEXT NOT NULL,\n"
      "    groups TEXT NOT NULL DEFAULT '[]',\n"
      "    disabled BOOLEAN NOT NULL DEFAULT FALSE,\n"
      "    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,\n"
      "    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP\n, attributes TEXT NOT NULL DEFAULT '', "
      "expires_at TEXT)",
      "table|users_file_entries|users_file_entries|CREATE TABLE users_file_entries (\n"
      "    entry INTEGER PRIMARY KEY,\n"
      "    in_last_file BOOLEAN NOT NULL\n)",
      "table|users_file_seal|users_file_seal|CREATE TABLE users_file_seal (\n"
      "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "    key_low INTEGER NOT NULL,\n"
      "    key_high INTEGER NOT NULL,\n"
      "    writer TEXT NOT NULL,\n"
      "    seal INTEGER NOT NULL\n)",
      "table|users_file_state|users_file_state|CREATE TABLE users_file_state (\n"
      "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "    users_path TEXT NOT NULL,\n"
      "    file_size INTEGER NOT NULL,\n"
      "    file_hash INTEGER NOT NULL,\n"
      "    trusted BOOLEAN NOT NULL DEFAULT TRUE,\n"
      "    written_at DATETIME DEFAULT CURRENT_TIMESTAMP\n, replaces_size INTEGER, replaces_hash "
      "INTEGER)",
      "table|users_search_changes|users_search_changes|CREATE TABLE users_search_changes (\n"
      "    seq INTEGER PRIMARY KEY,\n"
      "    username TEXT,\n"
      "    version INTEGER NOT NULL\n)",
      "table|users_search_version|users_search_version|CREATE TABLE users_search_version (\n"
      "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
      "    version INTEGER NOT NULL\n)",
      "trigger|log_user_changes|users|CREATE TRIGGER log_user_changes\n    AFTER INSERT ON users\n"
      "BEGIN\n    INSERT INTO sync_logs (operation, username, success) VALUES ('CREATE', "
      "NEW.username, TRUE);\nEND",
      "trigger|log_user_deletes|users|CREATE TRIGGER log_user_deletes\n    AFTER DELETE ON users\n"
      "BEGIN\n    INSERT INTO sync_logs (operation, username, success) VALUES ('DELETE', "
      "OLD.username, TRUE);\nEND",
      "trigger|log_user_updates|users|CREATE TRIGGER log_user_updates\n    AFTER UPDATE ON users\n"
      "BEGIN\n    INSERT INTO sync_logs (operation, username, success) VALUES ('UPDATE', "
      "NEW.username, TRUE);\nEND",
      "trigger|update_api_admins_timestamp|api_admins|CREATE TRIGGER update_api_admins_timestamp\n"
      "    AFTER UPDATE ON api_admins\nBEGIN\n    UPDATE api_admins SET updated_at = "
      "CURRENT_TIMESTAMP WHERE id = NEW.id;\nEND",
      "trigger|update_users_timestamp|users|CREATE TRIGGER update_users_timestamp\n"
      "    AFTER UPDATE ON users\nBEGIN\n    UPDATE users SET updated_at = CURRENT_TIMESTAMP "
      "WHERE username = NEW.username;\nEND",
      "trigger|users_search_after_delete|users|CREATE TRIGGER users_search_after_delete\n"
      "    AFTER DELETE ON users\nBEGIN\n"
      "    UPDATE users_search_version SET version = random();\n"
      "    INSERT INTO users_search_changes (username, version)\n"
      "        SELECT OLD.username, version FROM users_search_version;\n"
      "    DELETE FROM users_search_changes WHERE seq <= last_insert_rowid() - 4096;\nEND",
      "trigger|users_search_after_insert|users|CREATE TRIGGER users_search_after_insert\n"
      "    AFTER INSERT ON users\nBEGIN\n"
      "    UPDATE users_search_version SET version = random();\n"
      "    INSERT INTO users_search_changes (username, version)\n"
      "        SELECT NEW.username, version FROM users_search_version;\n"
      "    DELETE FROM users_search_changes WHERE seq <= last_insert_rowid() - 4096;\nEND",
      "trigger|users_search_after_update|users|CREATE TRIGGER users_search_after_update\n"
      "    AFTER UPDATE OF username, displayname, email ON users\n"
      "    WHEN NEW.username IS NOT OLD.username OR NEW.displayname IS NOT OLD.displayname\n"
      "        OR NEW.email IS NOT OLD.email\nBEGIN\n"
      "    UPDATE users_search_version SET version = random();\n"
      "    INSERT INTO users_search_changes (username, version)\n"
      "        SELECT OLD.username, version FROM users_search_version;\n"
      "    INSERT INTO users_search_changes (username, version)\n"
      "        SELECT NEW.username, version FROM users_search_version\n"
      "        WHERE NEW.username IS NOT OLD.username;\n"
      "    DELETE FROM users_search_changes WHERE seq <= last_insert_rowid() - 4096;\nEND",
  };
  EXPECT_EQ(column(*db,
                   "SELECT type || '|' || name || '|' || tbl_name || '|' || coalesce(sql, '') "
                   "FROM sqlite_master ORDER BY type, name"),
            expected);
  EXPECT_EQ(column(*db, "SELECT version || '|' || name FROM schema_migrations"),
            (std::vector<std::string>{"1|initial_schema", "2|admin_tokens_and_audit",
                                      "3|user_attributes", "4|users_file_state", "5|audit_changes",
                                      "6|departed_users", "7|user_expiry", "8|users_search",
                                      "9|users_file_replaced", "10|users_file_seal"}));
  EXPECT_EQ(column(*db, "SELECT id || '|' || name || '|' || token_hash FROM api_admins"),
            std::vector<std::string>{"1|bootstrap_admin|"});
  EXPECT_TRUE(column(*db, "SELECT username FROM users").empty());
  EXPECT_TRUE(column(*db, "SELECT id FROM sync_logs").empty());
  EXPECT_EQ(column(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(column(*db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
}

TEST(Init, SecondInitPrintsNothingAndChangesNothing) {
  TempDir dir;
  auto first = initQuietly(dir / "q.db");
  const auto before = column(*first, "SELECT version || applied_at FROM schema_migrations");
  // Closing first makes the second Init find its state in the file, with nothing shared between
  // the two handles.
  first->close();
  std::string printed;
  auto second = initQuietly(dir / "q.db", &printed);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(column(*second, "SELECT version || applied_at FROM schema_migrations"), before);
  // A second run of the first script's insert would show up here as another administrator.
  EXPECT_EQ(column(*second, "SELECT count(*) FROM api_admins"), std::vector<std::string>{"1"});
}

TEST(Init, TablesWithoutMigrationRecordGetTheRecordAndKeepTheirRows) {
  TempDir dir;
  {
    auto db = initQuietly(dir / "q.db");
    ASSERT_TRUE(db->exec("INSERT INTO api_admins (name, token_hash) VALUES ('ops', 'h')"));
    ASSERT_TRUE(db->exec("DELETE FROM api_admins WHERE name = 'bootstrap_admin'"));
    ASSERT_TRUE(db->exec("DROP TABLE schema_migrations"));
  }
  std::string printed;
  auto db = initQuietly(dir / "q.db", &printed);
  EXPECT_EQ(printed, kAllApplied);
  EXPECT_EQ(column(*db, "SELECT name FROM api_admins"), std::vector<std::string>{"ops"});
  EXPECT_EQ(column(*db, "SELECT version FROM schema_migrations"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

TEST(Init, ADatabaseOfVersionOneGainsTokensAndAuditAndKeepsItsRows) {
  TempDir dir;
  {
    auto db = initQuietly(dir / "q.db");
    ASSERT_TRUE(db->exec("INSERT INTO api_admins (name, token_hash) VALUES ('ops', 'h')"));
    for (const char* table : {"api_admin_tokens", "audit_log"}) {
      ASSERT_TRUE(db->exec(std::string("DROP TABLE ") + table));
    }
    // Dropping audit_log also removes the changes column that migration 5 adds. Both records must
    // go: with only version 2 removed, the table would come back without that column.
    ASSERT_TRUE(db->exec("DELETE FROM schema_migrations WHERE version IN (2, 5)"));
  }
  std::string printed;
  auto db = initQuietly(dir / "q.db", &printed);
  // Versions 3, 4, 6 and 7 are still recorded, yet 2 and 5 run. A version counts as applied
  // through its own row, not because a higher number is present.
  EXPECT_EQ(printed,
            "✓ Applied migration: admin_tokens_and_audit (v2)\n"
            "✓ Applied migration: audit_changes (v5)\n");
  EXPECT_EQ(column(*db, "SELECT name FROM api_admins ORDER BY id"),
            (std::vector<std::string>{"bootstrap_admin", "ops"}));
  EXPECT_EQ(column(*db, "SELECT count(*) FROM audit_log"), std::vector<std::string>{"0"});
}

// Migrations 2 and 4 only create what is missing: run again over a schema
// that has it (their record lost after the COMMIT), they keep its rows.
TEST(Init, AScriptRunsAgainHarmlesslyWhenItsRecordIsLost) {
  const struct {
    int version;
    const char* name;
    const char* row;
    const char* read;
    const char* expected;
  } cases[] = {
      {2, "admin_tokens_and_audit",
       "INSERT INTO api_admin_tokens (admin_id, token_id) VALUES (1, 'abc')",
       "SELECT token_id FROM api_admin_tokens", "abc"},
      {4, "users_file_state", "INSERT INTO users_file_entries (entry, in_last_file) VALUES (-5, 1)",
       "SELECT entry FROM users_file_entries", "-5"},
      {8, "users_search",
       "INSERT INTO users (username, displayname, email, password_hash) "
       "VALUES ('a', 'A', 'a@x.org', 'h')",
       "SELECT count(*) || '|' || (SELECT count(*) FROM users_search_version) FROM "
       "users_search_changes WHERE username = 'a'",
       "1|1"},
      {10, "users_file_seal",
       "INSERT INTO users_file_seal (id, key_low, key_high, writer, seal) VALUES (1, 1, 2, 'w', 3)",
       "SELECT writer FROM users_file_seal", "w"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    {
      auto db = initQuietly(dir / "q.db");
      ASSERT_TRUE(db->exec(c.row));
      ASSERT_TRUE(
          db->exec("DELETE FROM schema_migrations WHERE version = ?", {std::int64_t{c.version}}));
    }
    std::string printed;
    auto db = initQuietly(dir / "q.db", &printed);
    EXPECT_EQ(printed, "✓ Applied migration: " + std::string(c.name) + " (v" +
                           std::to_string(c.version) + ")\n");
    EXPECT_EQ(column(*db, c.read), std::vector<std::string>{c.expected});
  }
}

// Runs before on a fresh database and removes the record of the given
// migration: opened again, the database applies that migration once, says
// so, and read then gives expected.
void expectAppliedOnceOver(int version, const std::string& name, const std::string& before,
                           const std::string& read, const std::string& expected) {
  TempDir dir;
  {
    auto db = initQuietly(dir / "q.db");
    auto connection = db->acquire();
    ASSERT_TRUE(connection && (*connection)->runScript(before)) << before;
    ASSERT_TRUE(
        db->exec("DELETE FROM schema_migrations WHERE version = " + std::to_string(version)));
  }
  std::string printed;
  auto db = initQuietly(dir / "q.db", &printed);
  EXPECT_EQ(printed, "✓ Applied migration: " + name + " (v" + std::to_string(version) + ")\n");
  EXPECT_EQ(column(*db, read), std::vector<std::string>{expected});
}

// SQLite cannot add a column only if it is missing: a column whose record
// was lost is found in place, and only the record is written again; a
// database of version 2 gains the column, empty for every user.
TEST(Init, TheAttributesColumnIsAddedOnceAndRecorded) {
  const struct {
    const char* before;  // run on a fresh database before version 3's record is removed
    const char* expected;
  } cases[] = {
      {"INSERT INTO users (username, displayname, email, password_hash, attributes) "
       "VALUES ('a', 'A', 'a@x.org', 'h', '{\"locale\":\"en\"}')",
       "a|{\"locale\":\"en\"}"},
      {"INSERT INTO users (username, displayname, email, password_hash) "
       "VALUES ('a', 'A', 'a@x.org', 'h'); ALTER TABLE users DROP COLUMN attributes",
       "a|"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(expectAppliedOnceOver(3, "user_attributes", c.before,
                                                  "SELECT username || '|' || attributes FROM users",
                                                  c.expected));
  }
}

// The audit trail's changes column: found in place when its record was
// lost; added, empty for every row, to a trail of version 4.
TEST(Init, TheAuditChangesColumnIsAddedOnceAndRecorded) {
  const struct {
    const char* before;  // run on a fresh database before version 5's record is removed
    const char* expected;
  } cases[] = {
      {"INSERT INTO audit_log (actor, action, username, success, changes) "
       "VALUES ('a', 'update', 'u', 1, '{}')",
       "u|{}"},
      {"INSERT INTO audit_log (actor, action, username, success) VALUES ('a', 'update', 'u', 1); "
       "ALTER TABLE audit_log DROP COLUMN changes",
       "u|"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(
        expectAppliedOnceOver(5, "audit_changes", c.before,
                              "SELECT username || '|' || changes FROM audit_log", c.expected));
  }
}

// The replaced file's fingerprint: found in place when its record was lost;
// added, NULL (no rename pending), to a saved state of version 8.
TEST(Init, TheReplacedFilesColumnsAreAddedOnceAndRecorded) {
  constexpr const char* kState =
      "INSERT INTO users_file_state (id, users_path, file_size, file_hash) VALUES (1, 'u', 2, 3)";
  const struct {
    std::string before;  // run on a fresh database before version 9's record is removed
    const char* expected;
  } cases[] = {
      {std::string(kState) + "; UPDATE users_file_state SET replaces_size = 4, replaces_hash = 5",
       "u|2|3|4|5"},
      {std::string(kState) + "; ALTER TABLE users_file_state DROP COLUMN replaces_size;"
                             " ALTER TABLE users_file_state DROP COLUMN replaces_hash",
       "u|2|3|-|-"},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(
        expectAppliedOnceOver(9, "users_file_replaced", c.before,
                              "SELECT users_path || '|' || file_size || '|' || file_hash || '|' || "
                              "coalesce(replaces_size, '-') || '|' || coalesce(replaces_hash, '-') "
                              "FROM users_file_state",
                              c.expected));
  }
}

// A database of version 3 gains the users state's tables, empty.
TEST(Init, ADatabaseOfVersionThreeGainsTheUsersFileState) {
  TempDir dir;
  {
    auto older = initQuietly(dir / "q.db");
    ASSERT_TRUE(older->exec("DROP TABLE users_file_entries"));
    ASSERT_TRUE(older->exec("DROP TABLE users_file_state"));
    // The record is removed along with both tables; if it stayed, Init would take version 4 as
    // applied and create neither of them.
    ASSERT_TRUE(older->exec("DELETE FROM schema_migrations WHERE version = 4"));
  }
  std::string printed;
  auto upgraded = initQuietly(dir / "q.db", &printed);
  EXPECT_EQ(printed, "✓ Applied migration: users_file_state (v4)\n");
  EXPECT_EQ(column(*upgraded, "SELECT COUNT(*) FROM users_file_state"),
            std::vector<std::string>{"0"});
}

// A database of version 7 with users gains what the search's index is
// checked against; its users are found, and so are changes made since.
TEST(Init, ADatabaseOfVersionSevenGainsTheSearchOfItsUsers) {
  TempDir dir;
  {
    auto older = initQuietly(dir / "q.db");
    auto connection = older->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        (*connection)
            ->runScript(
                "DROP TRIGGER users_search_after_insert; DROP TRIGGER users_search_after_delete; "
                "DROP TRIGGER users_search_after_update; DROP TABLE users_search_version; "
                "DROP TABLE users_search_changes; DELETE FROM schema_migrations WHERE version = 8; "
                "INSERT INTO users (username, displayname, email, password_hash) VALUES "
                "('therese', 'Thérèse Martin', 't@example.org', 'h'), "
                "('tmuller', 'Tomás Müller', 'm@example.org', 'h')"));
  }
  std::string printed;
  auto upgraded = initQuietly(dir / "q.db", &printed);
  EXPECT_EQ(printed, "✓ Applied migration: users_search (v8)\n");
  const auto names = [&](const std::string& q) {
    return testing::usernamesFound(*upgraded, {.text = q});
  };
  EXPECT_EQ(names("THERESE"), std::vector<std::string>{"therese"});
  EXPECT_EQ(names("muller"), std::vector<std::string>{"tmuller"});
  EXPECT_EQ(*countUsers(*upgraded, {.text = "e"}), 2);
  ASSERT_TRUE(upgraded->exec("UPDATE users SET displayname = 'Tom' WHERE username = 'tmuller'"));
  EXPECT_TRUE(names("tomas").empty());
  EXPECT_EQ(names("tom"), std::vector<std::string>{"tmuller"});
}

TEST(Init, RecordedVersionWithoutTablesCreatesNothing) {
  TempDir dir;
  {
    auto db = initQuietly(dir / "q.db");
    for (const char* table :
         {"api_admins", "users", "sync_logs", "api_admin_tokens", "audit_log", "users_file_state",
          "users_file_entries", "deleted_usernames", "factor_cleanups", "users_search_version",
          "users_search_changes", "users_file_seal"}) {
      ASSERT_TRUE(db->exec(std::string("DROP TABLE ") + table));
    }
  }
  auto db = initQuietly(dir / "q.db");
  EXPECT_EQ(column(*db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"schema_migrations", "sqlite_sequence"}));
}

TEST(Init, CreatesTheDirectoryWithParents) {
  TempDir dir;
  // The path given to Init below is relative, so the working directory has to be the temporary one
  // or var/data would appear wherever the tests were started.
  testing::ScopedWorkingDir cwd(dir.path());
  // The directory's mode depends on the process's umask. Fixing it at 022 makes the expected 0755
  // hold on any machine: even a request for 0777 gives 0777 & ~022 = 0755.
  const mode_t oldMask = ::umask(022);
  auto db = initQuietly("var/data/x.db");
  ::umask(oldMask);
  struct stat info {};
  ASSERT_EQ(::stat("var/data", &info), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits for the
  // comparison.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat("var/data/x.db", &info), 0);
}

// They hold the bcrypt hash of every token and every password's digest.
TEST(Init, ANewDatabaseAndItsSideFilesAreTheOwnersAlone) {
  TempDir dir;
  const auto modeOf = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  };
  // This mask takes away write permission for others but not read permission. A file requested
  // with 0644 would keep that mode, so the 0600 expected below cannot be the umask's doing.
  const mode_t oldMask = ::umask(022);
  {
    auto db = initQuietly(dir / "new.db");
    ASSERT_TRUE(db);
    // The write makes sure that the -wal and -shm files exist. The modes are read inside this
    // block because SQLite removes both files when the last connection closes.
    ASSERT_TRUE(db->exec("INSERT INTO api_admins (name, token_hash) VALUES ('a', 'h')"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(modeOf(dir / (std::string("new.db") + suffix)), 0600u) << suffix;
    }
  }
  // an existing file keeps its mode, and its side files follow it
  dir.write("kept.db", "");
  // chmod ignores the umask, so the file has exactly 0640 before Init sees it. An empty file is a
  // valid, empty database to SQLite, which is why Init can go on and fill it.
  ASSERT_EQ(::chmod((dir / "kept.db").c_str(), 0640), 0);
  {
    auto db = initQuietly(dir / "kept.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO api_admins (name, token_hash) VALUES ('a', 'h')"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(modeOf(dir / (std::string("kept.db") + suffix)), 0640u) << suffix;
    }
  }
  ::umask(oldMask);
}

TEST(Init, FailuresNameTheStep) {
  TempDir dir;
  dir.write("file", "");
  // The parent of x.db is a regular file, so the failure comes while the directory is being
  // prepared, before SQLite is asked for anything.
  auto underFile = Init(dir / "file/x.db");
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(),
            "failed to create database directory: mkdir " + (dir / "file") + ": not a directory");

  // SQLite opens a file without reading its header, so content that is not a database only shows
  // at the first access. That is why the message speaks of the ping and not of the open.
  dir.write("garbage.db", std::string(4096, 'x'));
  auto garbage = Init(dir / "garbage.db");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "database ping failed: file is not a database");

  // Root is not bound by permission bits and could create the file in a 0555 directory, so the
  // case would not fail there.
  if (!testing::runningAsRoot()) {
    ::mkdir((dir / "locked").c_str(), 0555);
    auto locked = Init(dir / "locked/x.db");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "database ping failed: unable to open database file");
  }
}

TEST(Init, FailingMigrationLeavesNothingOfItsScript) {
  TempDir dir;
  {
    auto db = initQuietly(dir / "q.db");
    // Without its record the first migration runs again. The dropped table and index give it
    // something to create before it reaches the name held by the view; with nothing missing, the
    // rollback would have nothing to undo.
    ASSERT_TRUE(db->exec("DROP TABLE schema_migrations"));
    ASSERT_TRUE(db->exec("DROP TABLE sync_logs"));
    ASSERT_TRUE(db->exec("DROP INDEX idx_users_email"));
    // a view of the name the script wants for an index makes the script fail halfway
    ASSERT_TRUE(db->exec("CREATE VIEW idx_sync_logs_timestamp AS SELECT 1"));
  }
  auto failed = Init(dir / "q.db");
  ASSERT_FALSE(failed);
  // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
  // rest of the message to SQLite.
  EXPECT_EQ(failed.error().message().rfind("migrations failed: migration 1 failed: ", 0), 0u)
      << failed.error().message();
  // A plain Handle looks at the file without running the migrations again. Finding neither object
  // shows that whatever the script had created went with the rollback.
  Handle check(dir / "q.db");
  EXPECT_EQ(column(check,
                   "SELECT count(*) FROM sqlite_master WHERE name IN "
                   "('sync_logs', 'idx_users_email')"),
            std::vector<std::string>{"0"});
}

TEST(Handle, ServesManyThreadsAtOnce) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  std::vector<std::thread> threads;
  // Eight threads insert 25 users each, 8 * 25 = 200, under names such as "u3-17" that cannot
  // collide. SQLite allows one writer at a time, so the threads queue for the lock and depend on
  // the busy timeout. The insert trigger adds one log row per user, which gives the second count
  // of 200.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string name = "u" + std::to_string(t) + "-" + std::to_string(i);
        auto inserted = db->exec(
            "INSERT INTO users (username, displayname, email, password_hash) VALUES (?, ?, ?, ?)",
            {name, "d", "e@x", "h"});
        // A failed ASSERT leaves only this lambda, ending the one thread; the others go on and the
        // counts below then differ.
        ASSERT_TRUE(inserted) << inserted.error().message();
        ASSERT_TRUE(db->ping());
      }
    });
  }
  // The threads use db by reference, so they must all have ended before the counts are read and
  // before db is destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(column(*db, "SELECT count(*) FROM users"), std::vector<std::string>{"200"});
  EXPECT_EQ(column(*db, "SELECT count(*) FROM sync_logs WHERE operation = 'CREATE'"),
            std::vector<std::string>{"200"});
}

// A failure that a statement prepared against the current schema would give
// is the query's; a failure that only running it gives comes from next().
TEST(Handle, QueryFailsWhereAFreshPreparationWould) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  // This first use leaves a prepared statement with the same text on the pooled connection, ready
  // to go stale when the table is dropped.
  ASSERT_EQ(column(*db, "SELECT count(*) FROM users"), std::vector<std::string>{"0"});
  {
    // The table is dropped through a separate handle, so db's own connection learns of the new
    // schema only when it next uses the file.
    Handle other(dir / "q.db");
    ASSERT_TRUE(other.exec("DROP TABLE users"));
  }
  const auto stale = db->query("SELECT count(*) FROM users");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "no such table: users");

  // The smallest 64-bit value is -9223372036854775808 and the largest is 9223372036854775807, so
  // abs() has no result to give. The SQL itself is valid, so query() succeeds and the error
  // appears when the row is computed.
  auto overflow = db->query("SELECT abs(?)", {std::numeric_limits<std::int64_t>::min()});
  ASSERT_TRUE(overflow) << overflow.error().message();
  const auto stepped = overflow->next();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().message(), "integer overflow");
}

TEST(Handle, SqliteCodesGiveTheErrorKind) {
  using platform::ErrorKind;
  EXPECT_EQ(errorKindOf(SQLITE_CONSTRAINT), ErrorKind::conflict);
  // An extended code keeps its primary code in the low byte: 2067 is 19 + 8 * 256, and 19 is
  // SQLITE_CONSTRAINT. Both forms have to map to the same kind.
  EXPECT_EQ(errorKindOf(SQLITE_CONSTRAINT_UNIQUE), ErrorKind::conflict);
  EXPECT_EQ(errorKindOf(SQLITE_BUSY), ErrorKind::busy);
  EXPECT_EQ(errorKindOf(SQLITE_LOCKED), ErrorKind::busy);
  EXPECT_EQ(errorKindOf(SQLITE_ERROR), ErrorKind::internal);
}

// A writer that finds the database locked for longer than the busy timeout
// gets a busy error.
TEST(Handle, ALockedDatabaseIsBusy) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  auto holder = Connection::open(dir / "q.db");
  ASSERT_TRUE(holder);
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first
  // statement, and the second connection would then begin without trouble.
  ASSERT_TRUE((*holder)->runScript("BEGIN IMMEDIATE"));
  sqlite3_busy_timeout((*holder)->raw(), 0);
  auto waiting = Connection::open(dir / "q.db");
  ASSERT_TRUE(waiting);
  sqlite3_busy_timeout((*waiting)->raw(), 0);  // no wait in the test
  const auto begun = (*waiting)->runScript("BEGIN IMMEDIATE");
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().kind(), platform::ErrorKind::busy);
}

// The delete removes one user and its trigger inserts one log row. Counting both would give 2, and
// a caller could no longer tell from the result how many rows it had matched.
TEST(Handle, ChangesCountOnlyTheStatementsOwnRows) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  ASSERT_TRUE(
      db->exec("INSERT INTO users (username, displayname, email, password_hash) "
               "VALUES ('a', 'd', 'e', 'h')"));
  auto deleted = db->exec("DELETE FROM users WHERE username = ?", {std::string_view("a")});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);  // the trigger's sync_logs row does not count
}

TEST(Handle, ClosedHandleRefusesWork) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  db->close();
  // close() is final: the ping reports the closed handle and does not open a connection again.
  EXPECT_EQ(db->ping().error().message(), "sql: database is closed");
}

TEST(Transaction, RollsBackUnlessCommitted) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    auto statement = tx->prepare(
        "INSERT INTO users (username, displayname, email, password_hash) VALUES ('a','d','e','h')");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->step());
  }
  // The transaction went out of scope without commit(), which rolls it back. The statement is
  // declared after it and so is released first.
  EXPECT_EQ(column(*db, "SELECT count(*) FROM users"), std::vector<std::string>{"0"});
  {
    auto tx = db->begin();
    auto statement = tx->prepare(
        "INSERT INTO users (username, displayname, email, password_hash) VALUES ('a','d','e','h')");
    // The same primary key is inserted again, which can only succeed because the first attempt
    // left no row. An INSERT that returns no rows is complete after a single step.
    ASSERT_TRUE(statement->step());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(column(*db, "SELECT count(*) FROM users"), std::vector<std::string>{"1"});
}

TEST(GroupList, WritesAndReadsTheTextForm) {
  EXPECT_EQ(writeGroupList({}), "[]");
  // Names are joined by commas with a quote on either side and nothing inside them is escaped, so
  // a quote in a name appears as it is. An empty list gives [], while a list holding one empty
  // name gives [""].
  EXPECT_EQ(writeGroupList({"admins", "dev"}), "[\"admins\",\"dev\"]");
  EXPECT_EQ(writeGroupList({"a,b"}), "[\"a,b\"]");
  EXPECT_EQ(writeGroupList({"", "x\"y"}), "[\"\",\"x\"y\"]");

  using Groups = std::vector<std::string>;
  // Reading strips the brackets first, and if nothing is left there are no groups: "[[]]" and
  // "]][[" both give an empty list. The rest is split at every comma, even between quotes, so
  // "a,b" becomes two groups. Each piece then loses its surrounding quotes and spaces, but not
  // tabs. "[ ]" still has a space after the first step, so it gives one piece, which trims to an
  // empty name.
  const std::vector<std::pair<std::string, Groups>> reads = {
      {"", {}},
      {"[]", {}},
      {"[[]]", {}},
      {"]][[", {}},
      {"[\"admins\",\"dev\"]", {"admins", "dev"}},
      {"[\"a,b\"]", {"a", "b"}},
      {"[\" ops \"]", {"ops"}},
      {"[\"\"]", {""}},
      {"[ ]", {""}},
      {"[\"\tx\"]", {"\tx"}},
      {"[a,,b]", {"a", "", "b"}},
      {"plain", {"plain"}},
  };
  for (const auto& [text, groups] : reads) EXPECT_EQ(readGroupList(text), groups) << text;
}

TEST(Users, NamesDifferingInCaseAreDifferentUsers) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  // The primary key on username compares bytes, so the two names do not conflict. Upper case sorts
  // first in that order ('A' is 65, 'a' is 97), which fixes the order expected below.
  for (const char* name : {"Alice", "alice"}) {
    ASSERT_TRUE(db->exec(
        "INSERT INTO users (username, displayname, email, password_hash) VALUES (?, 'd', 'e', 'h')",
        {std::string_view(name)}));
  }
  EXPECT_EQ(column(*db, "SELECT username FROM users ORDER BY username"),
            (std::vector<std::string>{"Alice", "alice"}));
}

}  // namespace
}  // namespace quorvane::database

namespace quorvane::database {
namespace {

TEST(Handle, PingIfIdleNeverOpensAConnection) {
  testing::TempDir dir;
  // The handle is made without Init and has opened nothing so far, which gives the first check its
  // empty pool.
  Handle db(dir / "q.db");
  EXPECT_FALSE(db.pingIfIdle().has_value());  // nothing idle yet: the caller must wait elsewhere
  ASSERT_TRUE(db.ping());                     // opens one and gives it back
  const auto pinged = db.pingIfIdle();
  ASSERT_TRUE(pinged.has_value());
  // There are two layers to the answer: the optional tells whether a connection was idle, and the
  // result inside it whether the ping succeeded.
  EXPECT_TRUE(*pinged);
  db.close();
  // After close() the answer is again "nothing idle" and not the closed-database error that ping()
  // gives.
  EXPECT_FALSE(db.pingIfIdle().has_value());
}

}  // namespace
}  // namespace quorvane::database

namespace quorvane::database {
namespace {

using std::chrono_literals::operator""ms;

// The statements SQLite has open on a connection, prepared and not finalized.
std::vector<sqlite3_stmt*> openStatements(sqlite3* connection) {
  std::vector<sqlite3_stmt*> open;
  // A null statement starts SQLite's list and each later call continues from the previous one, so
  // nothing may be finalized during the walk.
  for (sqlite3_stmt* statement = sqlite3_next_stmt(connection, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(connection, statement)) {
    open.push_back(statement);
  }
  return open;
}

// More threads at once than any fixed number of kept connections: each
// connection stays for the next use, until it has been unused for keepIdle.
TEST(Handle, KeepsAsManyConnectionsAsWereLentAtOnceUntilUnused) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::initQuietly(dir / "q.db"));
  // keepIdle is cut to 300ms so that the test can outlast it with a short sleep.
  Handle db(dir / "q.db", 300ms);
  constexpr std::size_t kAtOnce = 12;
  // Every connection stays in the vector while the next is acquired, so none can be reused and
  // twelve are out at once. The caller's copy of the vector decides how long they stay lent.
  const auto lendAll = [&db] {
    std::vector<PooledConnection> lent;
    lent.reserve(kAtOnce);
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      auto connection = db.acquire();
      EXPECT_TRUE(connection);
      if (connection) lent.push_back(std::move(*connection));
    }
    return lent;
  };
  (void)lendAll();
  EXPECT_EQ(db.idleCount(), kAtOnce);
  {
    const auto lentAgain = lendAll();
    EXPECT_EQ(db.idleCount(), 0u);  // the same connections, none opened anew
  }
  EXPECT_EQ(db.idleCount(), kAtOnce);
  // Twice keepIdle, so all twelve have expired. Expiry is applied when the handle is next used,
  // which is why a ping comes before the count, and the one left is the connection that the ping
  // gave back.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(db.ping());  // the next use closes those unused for keepIdle
  EXPECT_EQ(db.idleCount(), 1u);
}

TEST(Handle, AConnectionLeftInATransactionIsClosedNotKept) {
  testing::TempDir dir;
  auto db = testing::initQuietly(dir / "q.db");
  const std::size_t idle = db->idleCount();
  // The count is unsigned: with 0 idle, idle - 1 below would wrap to a huge number and the
  // comparison would mean nothing.
  ASSERT_GT(idle, 0u);  // from the migrations
  {
    auto connection = db->acquire();
    ASSERT_TRUE(connection);
    // The open BEGIN is what the pool must notice on return. Kept, this connection would hand its
    // transaction to the next borrower, so it is closed and one fewer is idle.
    ASSERT_TRUE((*connection)->runScript("BEGIN"));
  }
  EXPECT_EQ(db->idleCount(), idle - 1);
}

// A statement is prepared once per connection and comes back reset, its
// bindings cleared, even when its rows were not all read: it holds no read
// transaction (which would keep an old snapshot and hold up checkpoints)
// and no bound value between uses.
TEST(Handle, KeepsPreparedStatementsResetAndUnbound) {
  testing::TempDir dir;
  auto db = testing::initQuietly(dir / "q.db");
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(db->exec(
        "INSERT INTO users (username, displayname, email, password_hash) VALUES (?, 'd', 'e', 's')",
        {std::string_view(name)}));
  }
  constexpr std::string_view kQuery = "SELECT username FROM users WHERE username >= ?";
  sqlite3_stmt* first = nullptr;
  // rows is destroyed at the end of each round, which gives the statement back. The following
  // round should get the same one, so three uses leave a single statement with this text.
  for (int use = 0; use < 3; ++use) {
    auto rows = db->query(kQuery, {std::string_view("a")});
    ASSERT_TRUE(rows);
    ASSERT_TRUE(*rows->next());  // one row of three read, then abandoned
  }
  // Nothing else is borrowed now, so this must be the connection the queries ran on. On another
  // one the loop would not meet the query and first would stay null.
  auto connection = db->acquire();
  ASSERT_TRUE(connection);
  sqlite3* raw = (*connection)->raw();
  const auto open = openStatements(raw);
  // Other kept statements, such as the insert above, are on the list too. They are checked for
  // being reset, and only the query's own text goes on to the binding check.
  for (sqlite3_stmt* statement : open) {
    EXPECT_FALSE(sqlite3_stmt_busy(statement)) << sqlite3_sql(statement);
    if (std::string_view(sqlite3_sql(statement)) != kQuery) continue;
    EXPECT_EQ(first, nullptr) << "prepared more than once";
    first = statement;
    char* expanded = sqlite3_expanded_sql(statement);
    // An unbound parameter expands to NULL; a binding left over from the last use would show as
    // 'a'. SQLite allocates the expanded text for the caller, so it has to be freed with
    // sqlite3_free.
    EXPECT_STREQ(expanded, "SELECT username FROM users WHERE username >= NULL");
    sqlite3_free(expanded);
  }
  EXPECT_NE(first, nullptr);
  // Autocommit is 1 when no explicit transaction is open on the connection.
  EXPECT_EQ(sqlite3_get_autocommit(raw), 1);
}

TEST(StatementCache, LendsEachStatementWholeAndKeepsTheMostRecentlyUsed) {
  testing::TempDir dir;
  auto connection = Connection::open(dir / "q.db");
  ASSERT_TRUE(connection);
  auto& kept = **connection;
  {
    // Both statements have the same text but are in use together, so each needs its own position
    // in its rows. Both are kept once the block ends, which gives the count of 2 below.
    auto one = kept.prepare("SELECT 1");
    auto two = kept.prepare("SELECT 1");  // while the first is in use: one of its own
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(*one->step());
    EXPECT_TRUE(*two->step());
    EXPECT_EQ(one->row().integer(0), 1);
  }
  EXPECT_EQ(kept.keptStatements(), 2u);
  // Eight more texts than the cache holds, so the least recently used have to make room. Checking
  // each value against i also shows that a kept statement is found by its exact text: "SELECT 1"
  // is already in the cache from the block above.
  for (std::size_t i = 0; i < StatementCache::kCapacity + 8; ++i) {
    auto statement = kept.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(statement);
    EXPECT_TRUE(*statement->step());
    EXPECT_EQ(statement->row().integer(0), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(kept.keptStatements(), StatementCache::kCapacity);
  // SQLite's own list has to agree with the cache's count; a statement dropped from the cache but
  // never finalized would make it longer.
  EXPECT_EQ(openStatements(kept.raw()).size(), StatementCache::kCapacity);
  // SQL of two statements is prepared for each use, never kept.
  {
    auto twice = kept.prepare("SELECT 7; SELECT 8");
    ASSERT_TRUE(twice);
    EXPECT_TRUE(*twice->step());
  }
  EXPECT_EQ(openStatements(kept.raw()).size(), StatementCache::kCapacity);
  // The error comes from prepare itself, so a caller learns of bad SQL before any step.
  const auto wrong = kept.prepare("SELECT FROM nothing");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "near \"FROM\": syntax error");
}

// Under NeverWait a read goes on beside another connection's write lock (the
// database is in WAL mode), with no busy timeout; anything that may write is
// refused before it runs, so it never waits for that lock.
TEST(NeverWait, ReadsWithoutWaitingAndRefusesWrites) {
  testing::TempDir dir;
  auto db = testing::initQuietly(dir / "q.db");
  auto holder = Connection::open(dir / "q.db");
  ASSERT_TRUE(holder);
  // The write lock is held from here until the COMMIT near the end, so any write attempted in
  // between would have to wait for it.
  ASSERT_TRUE((*holder)->runScript("BEGIN IMMEDIATE"));

  {
    const NeverWait neverWait;
    EXPECT_TRUE(NeverWait::active());
    // The pooled connection is lent with a timeout of 0 inside the scope, although Init's
    // connections normally have 5000.
    EXPECT_EQ(column(*db, "PRAGMA busy_timeout"), std::vector<std::string>{"0"});
    EXPECT_EQ(column(*db, "SELECT count(*) FROM users"), std::vector<std::string>{"0"});
    const auto started = std::chrono::steady_clock::now();
    // exec() is refused whatever its text, so even "SELECT 1" gets the busy error; reads under
    // NeverWait go through query().
    const std::vector<Result<std::int64_t>> writes = {
        db->exec("INSERT INTO sync_logs (operation) VALUES ('X')"),
        db->exec("SELECT 1"),
    };
    for (const auto& write : writes) {
      ASSERT_FALSE(write);
      EXPECT_EQ(write.error().kind(), platform::ErrorKind::busy);
    }
    // This insert returns rows and so can be passed to query(). It is still refused, because what
    // counts there is whether the statement writes.
    const auto inserted = db->query("INSERT INTO sync_logs (operation) VALUES ('X') RETURNING id");
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().kind(), platform::ErrorKind::busy);
    const auto begun = db->begin();
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().message(),
              "sql: a statement that may write cannot run where waiting is not allowed");
    // One wait for the holder's lock would last the full busy timeout of 5000 ms, so staying below
    // it shows that none of the four refusals waited.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(kBusyTimeoutMs));
  }
  EXPECT_FALSE(NeverWait::active());
  // The same connections wait again outside the scope.
  EXPECT_EQ(column(*db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
  // The lock has to be released first, or the last insert would wait out its restored timeout and
  // fail as busy.
  ASSERT_TRUE((*holder)->runScript("COMMIT"));
  EXPECT_TRUE(db->exec("INSERT INTO sync_logs (operation) VALUES ('X')"));
}

}  // namespace
}  // namespace quorvane::database
