#pragma once

#include <string>

#include "config/config.hpp"
#include "database/handle.hpp"
#include "platform/result.hpp"

namespace quorvane::bootstrap {

// Runs on every start, on a database handle of its own that it closes again:
// creates and migrates the database, seeds the bootstrap administrator when no
// administrator has a usable token, and imports the users file.
platform::Status Run(const config::Config& cfg);

// Writes every user the users file lists into the users table, in one
// transaction: all of them or none. A missing file (or an empty path) is no
// error and imports nothing.
platform::Status importExistingUsers(database::Handle& db, const std::string& userDatabasePath);

}  // namespace quorvane::bootstrap
