#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace quorvane::database {

using platform::Error;
using platform::Result;
using platform::Status;

// A value bound to a "?" parameter. Booleans are bound as 1 or 0.
using Param = std::variant<std::int64_t, std::string_view>;

inline Param boolParam(bool value) { return std::int64_t{value ? 1 : 0}; }

// A stored value read as a boolean the way Row::boolean reads a column: a
// number is true when not 0, NULL is false, a text must be one of the words
// "1", "t", "T", "TRUE", "true", "True" or their "0"/"false" counterparts;
// none for any other text.
std::optional<bool> booleanOf(sqlite3_value* value);

// The kind of failure a SQLite result code stands for.
platform::ErrorKind errorKindOf(int code);

// SQLite's message for the last failure on a connection; a constraint
// failure is a conflict, a busy or locked database is busy.
Error sqliteError(sqlite3* connection);

// One column value of the current row, read the way a Go-style scanner reads
// into a text or a boolean.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  // NULL reads as the empty text.
  std::string text(int column) const;
  // The same text without a copy: valid until the statement moves on.
  std::string_view textView(int column) const;
  std::int64_t integer(int column) const;
  // 0/1 integers, or the words "true"/"false"/"1"/"0"/...; anything else is
  // an error that names the column.
  Result<bool> boolean(int column) const;
  // How many columns the statement gives.
  int columns() const;

 private:
  sqlite3_stmt* statement_;
};

class StatementCache;

// A prepared statement: finalized when it goes out of scope, or, when it
// came from a connection's StatementCache, reset and given back to it.
class Statement {
 public:
  // A statement of its own, finalized after use.
  static Result<Statement> prepare(sqlite3* connection, std::string_view sql);

  // The first step of a statement just prepared. A connection prepares
  // against the schema it read last; when another connection changed the
  // schema since (dropped a table), SQLite finds out at the first step and
  // prepares again there. A failure that a preparation against the current
  // schema gives is returned as the outer error, as prepare would have
  // returned it; any other failure of the step is the inner one.
  Result<Result<bool>> firstStep();

  Status bind(const std::vector<Param>& params);
  // true while there is a row to read; false at the end.
  Result<bool> step();
  Row row() const { return Row(statement_.get()); }
  // Makes the statement ready to run again with new parameters.
  void reset();
  // True when running it cannot change the database.
  bool readOnly() const { return sqlite3_stmt_readonly(statement_.get()) != 0; }

 private:
  friend class StatementCache;

  // Finalizes the statement, or gives it back to the cache it came from.
  struct Release {
    StatementCache* cache = nullptr;
    void operator()(sqlite3_stmt* statement) const;
  };

  Statement(sqlite3* connection, sqlite3_stmt* statement, StatementCache* cache = nullptr)
      : connection_(connection), statement_(statement, Release{cache}) {}

  sqlite3* connection_;
  std::unique_ptr<sqlite3_stmt, Release> statement_;
};

// The prepared statements of one connection, kept for their next use:
// preparing parses the SQL and looks up the schema, many times the cost of
// running a lookup by key. A statement is lent out whole (a second use of the
// same SQL at the same time gets one of its own) and comes back reset, its
// bindings cleared, so it holds no read transaction and no bound value
// between uses. The least recently used go beyond kCapacity. Used by one
// thread at a time, like its connection; it must end before the connection
// closes.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* connection) : connection_(connection) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // A kept statement of exactly this SQL, or a new one prepared to be kept.
  Result<Statement> take(std::string_view sql);
  // Finalizes every kept statement.
  void clear();
  std::size_t size() const { return idle_.size(); }

  static constexpr std::size_t kCapacity = 32;

 private:
  friend struct Statement::Release;
  void giveBack(sqlite3_stmt* statement);

  sqlite3* connection_;
  std::vector<sqlite3_stmt*> idle_;  // the most recently used last
};

}  // namespace quorvane::database
