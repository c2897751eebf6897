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

// SQLite's message for the last failure on a connection.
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

// A prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* connection, std::string_view sql);

  Status bind(const std::vector<Param>& params);
  // true while there is a row to read; false at the end.
  Result<bool> step();
  Row row() const { return Row(statement_.get()); }
  // Makes the statement ready to run again with new parameters.
  void reset();

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };

  Statement(sqlite3* connection, sqlite3_stmt* statement)
      : connection_(connection), statement_(statement) {}

  sqlite3* connection_;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

}  // namespace quorvane::database
