#pragma once

#include <string>
#include <vector>

namespace quorvane::auth {

// `quorvane -db PATH token create NAME | token list | token revoke NAME`,
// run while the service may be running on the same database. arguments are
// the words after "token". Returns the exit status: 0 done, 1 refused or
// failed (a message on standard error, nothing on standard output), 2 a
// command line that is not one of the three. `create` prints the new token
// alone on one line of standard output, the only time it is ever shown.
// The database must exist already: a mistyped path must not make a new,
// empty database that the service never reads.
int runTokenCommand(const std::string& dbPath, const std::vector<std::string>& arguments);

}  // namespace quorvane::auth
