#include "database/handle.hpp"

#include <fcntl.h>

#include "database/sql_functions.hpp"
#include "platform/files.hpp"

namespace quorvane::database {
namespace {

// The database holds the bcrypt hash of every token and the digest of every
// password. SQLite would create it 0644 (less the umask), and its -wal and
// -shm files take the database's mode: a new database is made 0600 here
// first, exclusively and never through a link. An existing file keeps its
// mode, as does a path SQLite reads as a URI or an in-memory database.
void createPrivately(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  platform::FileDescriptor created(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

thread_local int neverWaitDepth = 0;

Error refusedWrite() {
  return Error("sql: a statement that may write cannot run where waiting is not allowed",
               platform::ErrorKind::busy);
}

// Runs a statement without parameters up to its first row.
Status firstRow(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement.error();
  auto stepped = statement->step();
  if (!stepped) return stepped.error();
  return platform::success();
}

}  // namespace

NeverWait::NeverWait() { ++neverWaitDepth; }
NeverWait::~NeverWait() { --neverWaitDepth; }
bool NeverWait::active() { return neverWaitDepth > 0; }

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, bool waits) {
  sqlite3* raw = nullptr;
  // A connection is used by one thread at a time (the pool lends it out
  // whole), so SQLite need not lock it around every call: with FULLMUTEX,
  // reading each column of each row took a lock twice, a third of reading
  // the users table for the users file.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  createPrivately(path);
  if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    Error failure = sqliteError(raw);
    sqlite3_close_v2(raw);
    return failure;
  }
  std::unique_ptr<Connection> connection(
      new Connection(raw, waits));  // NOLINT: private constructor
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, waits ? kBusyTimeoutMs : 0);
  for (const char* setting : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
    if (auto ok = connection->runScript(setting); !ok) return ok.error();
  }
  if (auto ok = registerSqlFunctions(raw); !ok) return ok.error();
  return connection;
}

Connection::~Connection() {
  statements_.clear();
  sqlite3_close_v2(connection_);
}

void Connection::setWaiting(bool waits) {
  if (waits == waits_) return;
  sqlite3_busy_timeout(connection_, waits ? kBusyTimeoutMs : 0);
  waits_ = waits;
}

Status Connection::runScript(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(connection_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return platform::success();
  Error failure(message != nullptr ? message : sqlite3_errmsg(connection_), errorKindOf(rc));
  sqlite3_free(message);
  return failure;
}

PooledConnection::~PooledConnection() {
  if (connection_ && owner_ != nullptr) owner_->giveBack(std::move(connection_));
}

Transaction::~Transaction() {
  if (!finished_) (void)connection_->runScript("ROLLBACK");
}

Result<Statement> Transaction::prepare(std::string_view sql) const {
  return connection_->prepare(sql);
}

Status Transaction::commit() {
  auto ok = connection_->runScript("COMMIT");
  if (ok) finished_ = true;
  return ok;
}

Result<PooledConnection> Handle::acquire() {
  std::unique_ptr<Connection> connection;
  std::vector<std::unique_ptr<Connection>> expired;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return Error("sql: database is closed");
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
      expired = takeExpired(Connection::Clock::now());
    }
  }
  if (!connection) {
    auto opened = Connection::open(path_, !NeverWait::active());
    if (!opened) return opened.error();
    connection = std::move(*opened);
  }
  connection->setWaiting(!NeverWait::active());
  return PooledConnection(this, std::move(connection));
}

void Handle::giveBack(std::unique_ptr<Connection> connection) {
  // A connection left inside a transaction (a failed script) must not be
  // reused; it closes here, outside the mutex, as do expired ones.
  std::vector<std::unique_ptr<Connection>> closing;
  if (sqlite3_get_autocommit(connection->raw()) == 0) {
    closing.push_back(std::move(connection));
    return;
  }
  const auto now = Connection::Clock::now();
  connection->markIdle(now);
  platform::MutexLock lock(mutex_);
  if (closed_) {
    closing.push_back(std::move(connection));
    return;
  }
  idle_.push_back(std::move(connection));
  closing = takeExpired(now);
}

std::vector<std::unique_ptr<Connection>> Handle::takeExpired(Connection::Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> expired;
  auto fresh = idle_.begin();
  while (fresh != idle_.end() && now - (*fresh)->idleSince() >= keepIdle_) ++fresh;
  if (fresh == idle_.begin()) return expired;
  expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(fresh));
  idle_.erase(idle_.begin(), fresh);
  return expired;
}

std::size_t Handle::idleCount() {
  platform::MutexLock lock(mutex_);
  return idle_.size();
}

Status Handle::ping() {
  auto rows = query("select 1");
  if (!rows) return rows.error();
  auto first = rows->next();
  if (!first) return first.error();
  return platform::success();
}

std::optional<Status> Handle::pingIfIdle() {
  std::unique_ptr<Connection> idle;
  {
    platform::MutexLock lock(mutex_);
    if (closed_ || idle_.empty()) return std::nullopt;
    idle = std::move(idle_.back());
    idle_.pop_back();
  }
  idle->setWaiting(!NeverWait::active());
  PooledConnection connection(this, std::move(idle));
  return firstRow(*connection, "select 1");
}

Result<std::int64_t> Handle::exec(std::string_view sql, const std::vector<Param>& params) {
  if (NeverWait::active()) return refusedWrite();
  auto connection = acquire();
  if (!connection) return connection.error();
  auto statement = (*connection)->prepare(sql);
  if (!statement) return statement.error();
  if (auto ok = statement->bind(params); !ok) return ok.error();
  while (true) {
    auto more = statement->step();
    if (!more) return more.error();
    if (!*more) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes((*connection)->raw()));
}

Result<Rows> Handle::query(std::string_view sql, const std::vector<Param>& params) {
  auto connection = acquire();
  if (!connection) return connection.error();
  auto statement = (*connection)->prepare(sql);
  if (!statement) return statement.error();
  if (NeverWait::active() && !statement->readOnly()) return refusedWrite();
  if (auto ok = statement->bind(params); !ok) return ok.error();
  auto first = statement->firstStep();
  if (!first) return first.error();
  return Rows(std::move(*connection), std::move(*statement), std::move(*first));
}

Result<bool> Rows::next() {
  if (!first_) return statement_.step();
  Result<bool> first = std::move(*first_);
  first_.reset();
  return first;
}

Result<Transaction> Handle::begin() {
  if (NeverWait::active()) return refusedWrite();
  auto connection = acquire();
  if (!connection) return connection.error();
  if (auto ok = (*connection)->runScript("BEGIN IMMEDIATE"); !ok) return ok.error();
  // Reading the schema table checks the schema's version and reads the schema
  // again when another connection changed it; the write lock keeps it so.
  if (auto ok = (*connection)->runScript("SELECT 1 FROM sqlite_schema LIMIT 0"); !ok) {
    (void)(*connection)->runScript("ROLLBACK");
    return ok.error();
  }
  return Transaction(std::move(*connection));
}

void Handle::close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    platform::MutexLock lock(mutex_);
    closed_ = true;
    closing.swap(idle_);
  }
}

}  // namespace quorvane::database
