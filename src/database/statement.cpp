#include "database/statement.hpp"

#include "platform/text.hpp"

namespace quorvane::database {

Error sqliteError(sqlite3* connection) {
  const char* message = connection != nullptr ? sqlite3_errmsg(connection) : "out of memory";
  return Error(message != nullptr ? message : "unknown SQLite error");
}

std::string Row::text(int column) const { return std::string(textView(column)); }

std::string_view Row::textView(int column) const {
  const auto* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) return {};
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
  const std::string_view word(reinterpret_cast<const char*>(bytes),
                              static_cast<std::size_t>(sqlite3_value_bytes(value)));
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

int Row::columns() const { return sqlite3_column_count(statement_); }

Result<bool> Row::boolean(int column) const {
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

Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(connection_);
}

}  // namespace quorvane::database
