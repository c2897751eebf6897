#pragma once

#include <string>
#include <vector>

namespace quorvane::app {

// `quorvane -db PATH backup FILE`: a consistent copy of the service's
// database, taken while the service runs, into FILE, a new file of mode 0600
// (it holds every password digest and token hash). FILE is created with
// O_EXCL | O_NOFOLLOW: an existing file, or a link, there is refused and left
// as it is; the copy is written through that descriptor only. arguments are
// the words after "backup". Prints what the copy holds (users, administrator
// tokens, audit rows) on standard output. Returns the exit status: 0 done, 1
// refused or failed (a message on standard error; a half-written copy is
// removed), 2 a command line that is not "backup FILE".
int runBackupCommand(const std::string& dbPath, const std::vector<std::string>& arguments);

}  // namespace quorvane::app
