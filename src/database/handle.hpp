#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/statement.hpp"
#include "database/user_search.hpp"
#include "platform/mutex.hpp"

namespace quorvane::database {

class Handle;

// While one lives on a thread, no database call of that thread waits: a
// connection it borrows has no busy timeout (a database another connection
// holds locked fails at once with SQLite's busy error), and a statement that
// may write (Handle::exec, Handle::begin, a query that is not read-only) is
// refused before it runs, since it may take the write lock and sync the
// file. For work on threads that serve many clients at once (the HTTP
// server's I/O threads): what fails here is done again where waiting is
// allowed. Scopes nest.
class NeverWait {
 public:
  NeverWait();
  ~NeverWait();
  NeverWait(const NeverWait&) = delete;
  NeverWait& operator=(const NeverWait&) = delete;

  // True on a thread that holds a NeverWait.
  static bool active();
};

// How long a connection waits for a lock another connection holds.
constexpr int kBusyTimeoutMs = 5000;

// One open SQLite connection, closed when it goes out of scope, with the
// statements it keeps prepared.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // waits: whether the connection waits out the busy timeout, from the
  // setting up on (see setWaiting).
  static Result<std::unique_ptr<Connection>> open(const std::string& path, bool waits = true);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* raw() const { return connection_; }

  // Runs a script of several statements, stopping at the first that fails.
  Status runScript(const std::string& sql);

  // The statement for sql, prepared once and kept for its next use on this
  // connection (see StatementCache); it must end before the connection goes
  // back to the pool.
  Result<Statement> prepare(std::string_view sql) { return statements_.take(sql); }
  std::size_t keptStatements() const { return statements_.size(); }

  // Waits out the busy timeout for a lock, or fails at once (NeverWait).
  void setWaiting(bool waits);

  // When the connection last went back to the pool.
  Clock::time_point idleSince() const { return idleSince_; }
  void markIdle(Clock::time_point now) { idleSince_ = now; }

 private:
  Connection(sqlite3* connection, bool waits)
      : connection_(connection), statements_(connection), waits_(waits) {}
  sqlite3* connection_;
  StatementCache statements_;
  bool waits_ = true;
  Clock::time_point idleSince_;
};

// A connection borrowed from the handle's pool; it goes back when this ends.
class PooledConnection {
 public:
  PooledConnection(Handle* owner, std::unique_ptr<Connection> connection)
      : owner_(owner), connection_(std::move(connection)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  Handle* owner_;
  std::unique_ptr<Connection> connection_;
};

// An explicit transaction (BEGIN IMMEDIATE) on one pooled connection; rolled
// back when it ends without Commit.
class Transaction {
 public:
  explicit Transaction(PooledConnection connection) : connection_(std::move(connection)) {}
  Transaction(Transaction&& other) noexcept
      : connection_(std::move(other.connection_)), finished_(other.finished_) {
    other.finished_ = true;  // the moved-from shell has nothing to roll back
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<Statement> prepare(std::string_view sql) const;
  Status commit();

 private:
  PooledConnection connection_;
  bool finished_ = false;
};

// The rows of one query, read one after the other; the statement and its
// connection are released when this ends.
class Rows {
 public:
  // first: the outcome of the statement's first step, which the query took.
  Rows(PooledConnection connection, Statement statement, Result<bool> first)
      : connection_(std::move(connection)),
        statement_(std::move(statement)),
        first_(std::move(first)) {}

  // true when a row is ready; false at the end; an error when stepping fails.
  Result<bool> next();
  Row row() const { return statement_.row(); }

 private:
  PooledConnection connection_;  // declared first so the statement is finalized before it goes back
  Statement statement_;
  std::optional<Result<bool>> first_;  // until next() hands it out
};

// The open database: a pool of connections to one file, each set up with WAL,
// a 5000 ms busy timeout and foreign keys when it is opened. Safe for
// concurrent use by any number of threads; every statement runs on a
// connection of its own while it runs. A connection, with the statements it
// keeps prepared, stays in the pool after use, so that the pool holds as many
// as the threads that used it at once; one unused for keepIdle is closed the
// next time the pool is used.
class Handle {
 public:
  explicit Handle(std::string path, std::chrono::milliseconds keepIdle = kKeepIdle)
      : path_(std::move(path)), keepIdle_(keepIdle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }

  const std::string& path() const { return path_; }

  // Takes an idle connection (the one used last), or opens a new one.
  Result<PooledConnection> acquire();

  // Opens (or reuses) a connection and runs "select 1" on it.
  Status ping();
  // The same on an idle connection only, so it never waits (select 1 reads no
  // page of the file); none when no connection is idle.
  std::optional<Status> pingIfIdle();

  // Runs one statement; returns the number of rows it changed itself
  // (changes made by triggers do not count).
  Result<std::int64_t> exec(std::string_view sql, const std::vector<Param>& params = {});

  // Prepares and binds one query and takes its first step; its rows are read
  // through the result. A failure that preparing the statement against the
  // current schema gives (a table gone) is returned here even when this
  // connection had read an older schema; a failure of any later step, or of
  // the first for another cause, comes from Rows::next.
  Result<Rows> query(std::string_view sql, const std::vector<Param>& params = {});

  // Begins a transaction with BEGIN IMMEDIATE. The connection's schema is
  // current when this returns, so a statement prepared in the transaction
  // fails at preparation when a table it names is gone.
  Result<Transaction> begin();

  // Closes the idle connections; from now on nothing can be borrowed.
  void close();

  // Connections in the pool now, not lent out.
  std::size_t idleCount();

  // The search's latest index of the users (database/user_search.hpp).
  UserSearchCache& userSearch() { return userSearch_; }

  // How long an unused connection stays open: as long as an idle handler
  // thread (http::HandlerPool) waits for work.
  static constexpr std::chrono::milliseconds kKeepIdle{30000};

 private:
  friend class PooledConnection;
  void giveBack(std::unique_ptr<Connection> connection);
  // Moves the connections unused for keepIdle out of the pool, for the
  // caller to close without the mutex.
  std::vector<std::unique_ptr<Connection>> takeExpired(Connection::Clock::time_point now)
      REQUIRES(mutex_);

  std::string path_;
  const std::chrono::milliseconds keepIdle_;
  platform::Mutex mutex_;
  // The most recently used last: the next borrower gets a warm one, and the
  // first are the first to expire.
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  UserSearchCache userSearch_;
};

using HandlePtr = std::shared_ptr<Handle>;

}  // namespace quorvane::database
