#pragma once

#include <sqlite3.h>

#include "platform/result.hpp"

namespace quorvane::database {

// Registers on a connection the SQL functions that the statements on users
// use to filter in SQL, so that a filter reads the columns exactly as the API
// shows them:
// - quorvane_has_group(groups, name): 1 when the group list text holds the
//   group name, read as readGroupList reads it; 0 otherwise;
// - quorvane_contains(text, needle): 1 when the text holds the needle,
//   accents and letter case aside (platform::searchFold of both); 0 otherwise;
// - quorvane_boolean(value): 1 or 0 as booleanOf reads the value, NULL when
//   it is no boolean;
// - quorvane_go_lower(text): platform::goLower of the text (Go's
//   strings.ToLower, as Authelia lowers names);
// - quorvane_search_key(text): platform::foldKey of that, a text two names
//   share when Authelia's search takes one for the other.
// All are deterministic and work on UTF-8 texts.
platform::Status registerSqlFunctions(sqlite3* connection);

}  // namespace quorvane::database
