#pragma once

#include <string>
#include <vector>

#include "database/handle.hpp"

namespace quorvane::database {

struct Migration {
  int version;
  std::string name;
  std::string sql;
  // For a script that cannot be run twice (ALTER TABLE): a query whose
  // count is above 0 when what it makes is in place already; the script is
  // then only recorded.
  std::string inPlace = {};
};

// The schema's history, oldest first; each script is run once, in order.
const std::vector<Migration>& migrationFiles();

// Opens the database at dbPath (creating its directory and the file when
// missing) and brings its schema up to date. On failure nothing stays open.
Result<HandlePtr> Init(const std::string& dbPath);

Status runMigrations(Handle& db);

}  // namespace quorvane::database
