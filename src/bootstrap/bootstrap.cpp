#include "bootstrap/bootstrap.hpp"

#include "database/database.hpp"

namespace quorvane::bootstrap {

platform::Status Run(const config::Config& cfg) {
  auto db = database::Init(cfg.DatabasePath);
  if (!db) return platform::wrap("database initialization failed", db.error());
  // SEAM(auth, import): seeding and the import of the users file run here.
  (*db)->close();
  return platform::success();
}

}  // namespace quorvane::bootstrap
