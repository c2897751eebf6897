/*
 * Wraps SQLite's C calls in Result values: preparing, binding, stepping, reading columns and
 * sorting failures into kinds. A statement from StatementCache::take carries the cache in its
 * deleter, so its end leads back to giveBack, while one from Statement::prepare is finalized.
 * Parameters are bound before the first step, and a column view holds only until the statement
 * steps, is reset or ends.
 */
#include "database/statement.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace quorvane::database {

// An extended code keeps its primary code in the low byte: SQLITE_CONSTRAINT_UNIQUE is 2067
// (0x813), and 0x813 & 0xff is 0x13, or 19, SQLITE_CONSTRAINT.
platform::ErrorKind errorKindOf(int code) {
  switch (code & 0xff) {  // the primary code of an extended one
    case SQLITE_CONSTRAINT:
      return platform::ErrorKind::conflict;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return platform::ErrorKind::busy;
    default:
      return platform::ErrorKind::internal;
  }
}

// Reads the connection's last error, which a later call on it may replace, so it must be called
// right after the failure.
Error sqliteError(sqlite3* connection) {
  if (connection == nullptr) return Error("out of memory");
  const char* message = sqlite3_errmsg(connection);
  return Error(message != nullptr ? message : "unknown SQLite error",
               errorKindOf(sqlite3_errcode(connection)));
}

std::string Row::text(int column) const { return std::string(textView(column)); }

std::string_view Row::textView(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) return {};
  // Asked after sqlite3_column_text, since the conversion to text can change the size.
  const int size = sqlite3_column_bytes(statement_, column);
  return {reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)};
}

std::int64_t Row::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::optional<bool> booleanOf(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return sqlite3_value_int64(value) != 0;
    case SQLITE_NULL:
      return false;
    default:
      break;
  }
  const auto* bytes = sqlite3_value_text(value);
  return platform::parseBool(std::string_view(
      reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(value))));
}

int Row::columns() const { return sqlite3_column_count(statement_); }

Result<bool> Row::boolean(int column) const {
  // NULL has already been read as false, so only a text or blob that parseBool refuses gets to the
  // error below.
  if (auto value = booleanOf(sqlite3_column_value(statement_, column))) return *value;
  const std::string word = text(column);
  const char* name = sqlite3_column_name(statement_, column);
  return Error(platform::concat("sql: Scan error on column index ", column, ", name ",
                                platform::quoted(name != nullptr ? name : ""),
                                ": couldn't convert ", platform::quoted(word), " into type bool"));
}

Result<Statement> Statement::prepare(sqlite3* connection, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc =
      sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqliteError(connection);
  }
  return Statement(connection, raw);
}

void Statement::Release::operator()(sqlite3_stmt* statement) const {
  if (cache != nullptr) return cache->giveBack(statement);
  sqlite3_finalize(statement);
}

Result<Statement> StatementCache::take(std::string_view sql) {
  // Searches from the most recently used end. The match leaves the list while it is lent out, so
  // two borrowers cannot share one statement.
  for (auto kept = idle_.rbegin(); kept != idle_.rend(); ++kept) {
    if (std::string_view(sqlite3_sql(*kept)) != sql) continue;
    sqlite3_stmt* statement = *kept;
    // The base of a reverse iterator lies one past its element, hence the step: with three kept
    // and the last one matching, std::next(kept).base() is index 2.
    idle_.erase(std::next(kept).base());
    return Statement(connection_, statement, this);
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(connection_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqliteError(connection_);
  }
  // Only the text of the first statement is kept with it: SQL with more
  // than one would never be found again, so it is not kept.
  if (raw == nullptr || std::string_view(sqlite3_sql(raw)) != sql) {
    return Statement(connection_, raw);
  }
  return Statement(connection_, raw, this);
}

void StatementCache::giveBack(sqlite3_stmt* statement) {
  // The result is ignored because a reset only repeats the error of the last step, which step has
  // already returned.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  // With 32 kept, the front one is finalized before the new one goes to the back, so the list
  // never exceeds kCapacity.
  if (idle_.size() >= kCapacity) {
    sqlite3_finalize(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(statement);
}

void StatementCache::clear() {
  for (sqlite3_stmt* statement : idle_) sqlite3_finalize(statement);
  idle_.clear();
}

// Parameters count from 1, in the order of the vector. SQLITE_TRANSIENT makes SQLite copy each
// text, so the views need to live only for this call.
Status Statement::bind(const std::vector<Param>& params) {
  int index = 1;
  for (const auto& param : params) {
    int rc = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&param)) {
      rc = sqlite3_bind_int64(statement_.get(), index, *number);
    } else {
      const auto text = std::get<std::string_view>(param);
      rc = sqlite3_bind_text(statement_.get(), index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return sqliteError(connection_);
    ++index;
  }
  return platform::success();
}

void Statement::reset() {
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

Result<Result<bool>> Statement::firstStep() {
  auto stepped = step();
  if (stepped) return stepped;
  const char* sql = sqlite3_sql(statement_.get());
  // Preparing the same SQL again is only a probe: it is never run. If it fails, its error becomes
  // the outer one; otherwise the step's own error, copied before the probe could replace it, is
  // returned inside.
  auto fresh = prepare(connection_, sql != nullptr ? sql : "");
  if (!fresh) return fresh.error();
  return stepped;
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(connection_);
}

}  // namespace quorvane::database
