#include "auth/token_commands.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "auth/named_token.hpp"
#include "auth/token_administration.hpp"
#include "database/admin_tokens.hpp"
#include "database/database.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"

namespace quorvane::auth {
namespace {

using platform::concat;

constexpr const char* kUsage =
    "usage: quorvane -db PATH token create NAME\n"
    "       quorvane -db PATH token list\n"
    "       quorvane -db PATH token revoke NAME\n";

int refuse(std::string_view message) {
  platform::writeStderr(concat("token: ", message, "\n"));
  return 1;
}

// Names come from the database, where an operator may have written anything:
// control characters never reach the terminal.
std::string printable(std::string_view text) {
  std::string out(text);
  // Works byte by byte and leaves bytes from 0x80 up alone, so UTF-8 names stay intact and the
  // length never changes.
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return out;
}

// A text longer than width is kept whole and pushes the later columns along; width counts bytes,
// not characters.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

int createToken(database::Handle& db, const std::string& name) {
  auto made = storeNewNamedToken(db, name);
  if (!made) return refuse(made.error().message());
  const NamedToken& token = *made;
  platform::writeStdout(concat(token.text(), "\n"));
  platform::writeStderr(
      concat("Token ", name, " created (id ", token.id, "); it is shown only this once.\n"));
  return 0;
}

int listTokens(database::Handle& db) {
  auto tokens = database::listAdminTokens(db);
  if (!tokens) return refuse(tokens.error().message());
  // 4 is the length of the heading NAME. Raw names can set the width because printable replaces
  // bytes one for one.
  std::size_t nameWidth = 4;
  for (const auto& token : *tokens) nameWidth = std::max(nameWidth, token.name.size());
  std::string out = concat(padded("NAME", nameWidth), "  ", padded("ID", 16), "  ",
                           padded("CREATED", 20), "  LAST USED\n");
  for (const auto& token : *tokens) {
    out += concat(
        padded(printable(token.name), nameWidth), "  ",
        padded(token.tokenId.empty() ? "-" : printable(token.tokenId), 16), "  ",
        padded(platform::sqliteTimeToRfc3339(token.createdAt), 20), "  ",
        token.lastUsedAt.empty() ? "never" : platform::sqliteTimeToRfc3339(token.lastUsedAt), "\n");
  }
  platform::writeStdout(out);
  return 0;
}

int revokeToken(database::Handle& db, const std::string& name) {
  // The name is passed on without validTokenName, so a name that create would refuse can still be
  // looked up.
  auto deleted = database::deleteAdminToken(db, name);
  if (!deleted) return refuse(deleted.error().message());
  if (!*deleted) return refuse(concat("no token named ", platform::quoted(name)));
  platform::writeStdout(concat("Token ", printable(name), " revoked\n"));
  auto remaining = database::listAdminTokens(db);
  // The token is already gone, so a failure to list the rest only drops the warning and the status
  // stays 0.
  if (remaining && remaining->empty()) {
    platform::writeStderr(
        "⚠ No administrator token remains: the next start seeds bootstrap_admin from "
        "session.secret again. Create a named token to keep it out.\n");
  }
  return 0;
}

}  // namespace

int runTokenCommand(const std::string& dbPath, const std::vector<std::string>& arguments) {
  const std::string verb = arguments.empty() ? "" : arguments[0];
  const bool named = verb == "create" || verb == "revoke";
  if (!(named && arguments.size() == 2) && !(verb == "list" && arguments.size() == 1)) {
    platform::writeStderr(kUsage);
    return 2;
  }
  struct stat info {};
  if (::stat(dbPath.c_str(), &info) != 0) {
    return refuse(concat("no database at ", dbPath,
                         ": give the service's database with -db (it exists once the service "
                         "has started)"));
  }
  // Standard output carries the token alone; a migration line goes to stderr.
  platform::sendPrintsToStderr();
  auto db = database::Init(dbPath);
  if (!db) return refuse(concat("failed to open database: ", db.error().message()));

  // The verb was checked above, so exactly one of the three runs, and the database is closed
  // whatever status it returns.
  int status = 0;
  if (verb == "create") status = createToken(**db, arguments[1]);
  if (verb == "list") status = listTokens(**db);
  if (verb == "revoke") status = revokeToken(**db, arguments[1]);
  (*db)->close();
  return status;
}

}  // namespace quorvane::auth
