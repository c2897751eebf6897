/*
 * Copies a live SQLite database into an already open descriptor and reports how much the copy
 * holds. backupInto opens the source, begins a read transaction, counts rows, copies the pages,
 * then syncs and measures the destination. The counting and copying steps share the one source
 * connection, because the transaction that ties them to the same snapshot belongs to it.
 * Connections are held by owning pointers, so an early error return closes them, which also ends
 * an open transaction.
 */
#include "database/backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "database/descriptor_vfs.hpp"
#include "platform/text.hpp"

namespace quorvane::database {
namespace {

using platform::concat;
using platform::wrap;

struct CloseConnection {
  void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
using OwnedConnection = std::unique_ptr<sqlite3, CloseConnection>;

Status run(sqlite3* connection, const char* sql) {
  if (sqlite3_exec(connection, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqliteError(connection);
  }
  return platform::success();
}

// Reads the first column of the first row as an integer; a query that yields no row counts as 0.
Result<std::int64_t> single(sqlite3* connection, const std::string& sql) {
  auto statement = Statement::prepare(connection, sql);
  if (!statement) return statement.error();
  auto found = statement->step();
  if (!found) return found.error();
  return *found ? statement->row().integer(0) : 0;
}

// A database of an older schema may lack a table: it holds no such rows.
Result<std::int64_t> countRows(sqlite3* connection, const std::string& table,
                               const std::string& condition = "1") {
  auto present = single(connection, concat("SELECT COUNT(*) FROM sqlite_schema WHERE type = "
                                           "'table' AND name = '",
                                           table, "'"));
  // One return serves two cases: a failed lookup passes its error on, and a missing table passes
  // on its 0.
  if (!present || *present == 0) return present;
  return single(connection, concat("SELECT COUNT(*) FROM ", table, " WHERE ", condition));
}

// Rows of api_admins with an empty token_hash are left out: with the seeded bootstrap_admin row
// ('') and two named tokens, tokens is 2, not 3.
Status countInto(sqlite3* source, BackupSummary& summary) {
  const struct {
    std::int64_t* count;
    const char* table;
    const char* condition;
  } counts[] = {{&summary.users, "users", "1"},
                {&summary.tokens, "api_admins", "token_hash != ''"},
                {&summary.auditRows, "audit_log", "1"}};
  for (const auto& c : counts) {
    auto counted = countRows(source, c.table, c.condition);
    if (!counted) return wrap(concat("failed to count ", c.table), counted.error());
    *c.count = *counted;
  }
  return platform::success();
}

Result<OwnedConnection> openSource(const std::string& path) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing source is an error rather than a new empty database.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is checked, since SQLite usually hands back a handle even when opening fails,
  // and that handle must be closed too.
  OwnedConnection source(raw);
  if (rc != SQLITE_OK) return wrap(concat("open ", path), sqliteError(raw));
  sqlite3_busy_timeout(raw, 5000);
  return source;
}

// Copies every page of the source's snapshot into the destination file.
Status copyPages(sqlite3* source, int destination) {
  DescriptorVfs vfs(destination);
  if (vfs.name().empty()) return platform::Error("failed to register the backup's file system");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2("backup", &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 vfs.name().c_str());
  OwnedConnection copy(raw);  // closed before the file system goes
  if (rc != SQLITE_OK) return sqliteError(raw);
  // No journal (the copy is synced whole at the end; a failed one is removed).
  if (auto ok = run(raw, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF"); !ok) return ok;
  sqlite3_backup* backup = sqlite3_backup_init(raw, "main", source, "main");
  if (backup == nullptr) return sqliteError(raw);
  // -1 copies all remaining pages in one call, so success is SQLITE_DONE, not SQLITE_OK.
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  // Both results matter: after a step that ended in SQLITE_BUSY, finish can still return
  // SQLITE_OK. The step's code is reported first, as the earlier cause.
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
    return platform::Error(sqlite3_errstr(stepped != SQLITE_DONE ? stepped : finished),
                           errorKindOf(stepped != SQLITE_DONE ? stepped : finished));
  }
  return platform::success();
}

}  // namespace

Result<BackupSummary> backupInto(const std::string& sourcePath, int destination) {
  auto source = openSource(sourcePath);
  if (!source) return source.error();
  sqlite3* raw = source->get();
  // One read transaction: the counts and the copy see the same snapshot (the
  // backup uses the source's open read transaction when there is one).
  if (auto ok = run(raw, "BEGIN"); !ok) return wrap("failed to begin reading", ok.error());
  BackupSummary summary;
  // A plain BEGIN takes no snapshot yet; the first count's read fixes it, and the copy then
  // follows it.
  if (auto ok = countInto(raw, summary); !ok) return ok.error();
  if (auto ok = copyPages(raw, destination); !ok) {
    return wrap("failed to copy the database", ok.error());
  }
  (void)run(raw, "COMMIT");
  // SQLite synced nothing itself with synchronous off, so this call is what makes the copy
  // durable.
  if (::fsync(destination) != 0) {
    return platform::Error(concat("sync the backup: ", platform::errnoText(errno)));
  }
  struct stat info {};
  // A failed fstat does not fail the backup; bytes just stays 0.
  if (::fstat(destination, &info) == 0) summary.bytes = info.st_size;
  return summary;
}

}  // namespace quorvane::database
