// GET /api/users as a CSV file: every matching user, written to an unnamed
// temporary file as the rows are read, and sent from there, so that no list
// of users is ever held in memory.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "api/user_json.hpp"
#include "api/user_list_query.hpp"
#include "api/users_handler.hpp"
#include "http/accept.hpp"
#include "http/error_reply.hpp"
#include "platform/csv.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"

namespace quorvane::api {
namespace {

using platform::concat;
using platform::Error;
using platform::Result;

// The text is written to the file in pieces of about this size.
constexpr std::size_t kFlushBytes = std::size_t{64} * 1024;

// An unnamed file in the temporary folder ($TMPDIR, else /tmp): O_TMPFILE
// makes it with no name another account could link or replace, and it is
// gone when the last descriptor closes.
Result<platform::FileDescriptor> unnamedFile() {
  const char* folder = std::getenv("TMPDIR");
  const std::string path = folder != nullptr && folder[0] == '/' ? folder : "/tmp";
  platform::FileDescriptor file(::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file.valid()) return Error(platform::pathErrorText("open", path, errno));
  return file;
}

std::string groupsCell(const users::User& user) {
  std::string cell;
  for (const auto group : users::groupsOf(user)) {
    if (!cell.empty()) cell += ';';
    cell += group;
  }
  return cell;
}

// Writes the header line and every row; the file is left at its end.
platform::Status writeUsers(int fd, users::UserRows& rows) {
  const std::string name = "the CSV export";
  std::string text(platform::kCsvByteOrderMark);
  platform::appendCsvLine(text, {"username", "display_name", "email", "groups", "disabled",
                                 "created_at", "updated_at", "expires_at"});
  auto written = forEachUser(rows, [&](const users::User& user) -> platform::Status {
    platform::appendCsvLine(
        text, {user.username, user.displayName, user.email, groupsCell(user),
               user.disabled ? "true" : "false", platform::sqliteTimeToRfc3339(user.createdAt),
               platform::sqliteTimeToRfc3339(user.updatedAt),
               platform::sqliteTimeToRfc3339(user.expiresAt)});
    if (text.size() < kFlushBytes) return platform::success();
    auto flushed = platform::writeAll(fd, name, text);
    text.clear();
    return flushed;
  });
  if (!written) return written;
  return platform::writeAll(fd, name, text);
}

}  // namespace

bool wantsCsv(const http::Request& r) {
  if (auto format = r.queryValue("format")) return *format == "csv";
  return http::acceptsMediaType(r.headers, "text/csv");
}

void UsersHandler::handleUsersCsv(http::Response& w, http::Request& r) const {
  users::UserFilter filter;
  if (hasListQuery(r)) {
    auto parsed = parseListQuery(r);
    if (!parsed) return http::writeError(w, 400, parsed.error().message());
    filter = std::move(*parsed);
  }
  // Every page: the file holds all the users the filter matches.
  filter.limit.reset();
  filter.offset = 0;
  auto rows = users_->list(&filter);
  if (!rows) return http::writeError(w, rows.error(), http::Answers::base);
  auto file = unnamedFile();
  if (!file) return http::writeError(w, 500, concat("CSV export: ", file.error().message()));
  if (auto written = writeUsers(file->get(), *rows); !written) {
    return http::writeError(w, 500, written.error().message());
  }
  w.headers.set("Content-Type", "text/csv; charset=utf-8");
  w.headers.set("Content-Disposition", "attachment; filename=\"users.csv\"");
  w.bodyFile = std::make_shared<platform::FileDescriptor>(std::move(*file));
}

}  // namespace quorvane::api
