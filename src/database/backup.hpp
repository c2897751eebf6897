#pragma once

#include <cstdint>
#include <string>

#include "database/handle.hpp"

namespace quorvane::database {

// What a backup holds.
struct BackupSummary {
  std::int64_t users = 0;
  std::int64_t tokens = 0;  // usable administrator tokens, as `token list` shows them
  std::int64_t auditRows = 0;
  std::int64_t bytes = 0;
};

// Copies the database at sourcePath into the empty file open at destination
// as one consistent snapshot, with SQLite's online backup API: the service
// may go on writing meanwhile (readers and writers do not wait for each other
// in WAL mode). The counts are those of the snapshot copied. The destination
// is written only through its descriptor and synced before this returns. The
// source must exist: it is never created.
Result<BackupSummary> backupInto(const std::string& sourcePath, int destination);

}  // namespace quorvane::database
