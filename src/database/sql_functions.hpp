#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quorvane::database {

// Registers on a connection the SQL functions that the statements on users
// use to filter in SQL, so that a filter reads the columns exactly as the API
// shows them:
// - quorvane_has_group(groups, name): 1 when the group list text holds the
//   group name, read as readGroupList reads it; 0 otherwise;
// - quorvane_contains(text, needle): 1 when the text holds the needle, letter
//   case aside (lowerCase of both); 0 otherwise;
// - quorvane_boolean(value): 1 or 0 as booleanOf reads the value, NULL when
//   it is no boolean.
// All three are deterministic and work on UTF-8 texts.
platform::Status registerSqlFunctions(sqlite3* connection);

// The text with each character replaced by Unicode's simple lower-case
// mapping (the C library's C.UTF-8 tables; ASCII letters alone where that
// locale is missing). Bytes that are no UTF-8 stay as they are.
std::string lowerCase(std::string_view text);

}  // namespace quorvane::database
