#include "database/users.hpp"

namespace quorvane::database {

Result<std::map<std::string, std::string>> userDigests(Handle& db) {
  auto rows = db.query("SELECT username, password_hash FROM users");
  if (!rows) return rows.error();
  std::map<std::string, std::string> digests;
  while (true) {
    auto more = rows->next();
    if (!more) return more.error();
    if (!*more) return digests;
    const auto row = rows->row();
    digests.emplace(row.text(0), row.text(1));
  }
}

}  // namespace quorvane::database
