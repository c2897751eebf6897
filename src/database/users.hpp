#pragma once

#include <map>
#include <string>

#include "database/handle.hpp"

namespace quorvane::database {

// Every user's password digest by username. A read: it never waits for a writer.
Result<std::map<std::string, std::string>> userDigests(Handle& db);

}  // namespace quorvane::database
