/*
 * Runs Authelia's storage subcommands and turns their printed text into typed results. The
 * StorageCommands methods start the program through run, then look at its exit status. After a
 * failure some of them search the output for a known sentence that means there was nothing to do
 * or the command does not exist; otherwise failed builds an error from the step and the program's
 * message. After a success the listing and revoking methods parse the output, mostly through
 * readTable, which cuts rows at the column positions of the header.
 */
#include "authelia/storage_commands.hpp"

#include <algorithm>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace quorvane::authelia {
namespace {

using platform::concat;
using platform::Error;
using platform::Result;

// How much of the program's output an error quotes: its message is a line or
// two; a program that writes more must not fill a log line or an answer.
constexpr std::size_t kQuotedOutput = 400;

// The result points into text, so it must not outlive it. Text made of blanks alone gives an empty
// view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The program's message as an error quotes it: "Error: " dropped, the lines
// joined, control characters escaped, cut to kQuotedOutput bytes.
std::string messageOf(std::string_view output) {
  // For example "Error: no user", a blank line and "  try again" become "no user; try again".
  std::string joined;
  for (auto line : platform::splitText(output, '\n')) {
    line = trimmed(line);
    if (line.empty()) continue;
    if (line.starts_with("Error: ")) line.remove_prefix(7);
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  // The limit counts bytes before escaping, so the dots and the escapes can make the returned text
  // longer than that.
  if (joined.size() > kQuotedOutput) joined = concat(joined.substr(0, kQuotedOutput), "...");
  return platform::escapeControls(joined);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Moves past count code points of text from byte offset at (Authelia's table
// writer aligns columns by runes).
std::size_t advanceRunes(std::string_view text, std::size_t at, std::size_t count) {
  // Each step passes one lead byte and its continuation bytes (10xxxxxx): one step over "é1" moves
  // from 0 to 2. A text that is too short stops at its end, which later gives an empty cell.
  while (count > 0 && at < text.size()) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    --count;
  }
  return at;
}

std::size_t runeCount(std::string_view text) {
  // Only bytes that begin a code point count, so "é1" has three bytes but two runes.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

bool saysNoTotpConfiguration(std::string_view output, std::string_view username) {
  // The name is part of the searched text, so the same sentence about a different user does not
  // match.
  return contains(output, concat("failed to delete TOTP configuration for user '", username,
                                 "': no TOTP configuration for user"));
}

bool saysNoWebAuthnCredentials(std::string_view output, std::string_view username) {
  return contains(output, concat("user '", username, "' has no WebAuthn credentials"));
}

bool saysUnknownBansCommand(std::string_view output) {
  return contains(output, "unknown command \"bans\"");
}

// Columns must be non-empty and in the order the header prints them. Each returned row has exactly
// one cell per column, possibly empty, so callers may index cells without checking. With the
// header "ID  KID" the starts are 0 and 4, and the row "7   abc" gives "7" and "abc".
Result<std::vector<std::vector<std::string>>> readTable(
    std::string_view output, const std::vector<std::string_view>& columns) {
  const auto lines = platform::splitText(output, '\n');
  auto line = lines.begin();
  std::vector<std::size_t> starts;  // in runes
  for (; line != lines.end(); ++line) {
    const std::string_view header = *line;
    // Lines printed ahead of the table are passed over until one begins with the first column's
    // name.
    if (!header.starts_with(columns.front())) continue;
    starts.clear();
    std::size_t from = 0;
    for (const auto column : columns) {
      // Searching from the end of the previous name keeps the columns in order and stops one name
      // from matching inside an earlier one.
      const auto at = header.find(column, from);
      if (at == std::string_view::npos) break;
      // Byte offsets of the header would not fit a row whose cells hold multi-byte characters, so
      // positions are kept in runes.
      starts.push_back(runeCount(header.substr(0, at)));
      from = at + column.size();
    }
    // A line with only some of the names is not the header, and the search goes on.
    if (starts.size() == columns.size()) break;
  }
  if (line == lines.end()) {
    return Error(concat("unexpected output: ", messageOf(output)));
  }
  std::vector<std::vector<std::string>> rows;
  for (++line; line != lines.end(); ++line) {
    const std::string_view text = *line;
    if (trimmed(text).empty()) continue;
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t begin = advanceRunes(text, 0, starts[i]);
      // The last column runs to the end of the line, so a description or reason may be wider than
      // its heading.
      const std::size_t end =
          i + 1 < starts.size() ? advanceRunes(text, 0, starts[i + 1]) : text.size();
      cells.emplace_back(trimmed(text.substr(begin, end - begin)));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

Result<std::vector<WebAuthnKey>> parseWebAuthnList(std::string_view output) {
  auto rows = readTable(output, {"ID", "KID", "Description"});
  if (!rows) return rows.error();
  std::vector<WebAuthnKey> keys;
  for (auto& row : *rows) keys.push_back({row[0], row[1], row[2]});
  return keys;
}

Result<std::vector<UserBan>> parseUserBans(std::string_view output) {
  // An empty list comes as this sentence without a header, which readTable would report as
  // unexpected output.
  if (trimmed(output) == "No results.") return std::vector<UserBan>();
  auto rows = readTable(output, {"ID", "Username", "Expires", "Source", "Reason"});
  if (!rows) return rows.error();
  std::vector<UserBan> bans;
  for (auto& row : *rows) bans.push_back({row[0], row[1], row[2], row[3], row[4]});
  return bans;
}

namespace {

// The earlier form of "bans user revoke": one line per ban, its result
// first ("REVOKED", "SKIPPED" or "ERROR", then a tab and a sentence). None
// when the output is not in that form.
std::optional<Result<std::size_t>> parseRevokeLines(std::string_view output) {
  std::size_t revoked = 0;
  std::string failures;
  bool any = false;
  for (auto line : platform::splitText(output, '\n')) {
    line = trimmed(line);
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    // One line without a tab rules out this form for the whole output, and what was counted so far
    // is dropped.
    if (tab == std::string_view::npos) return std::nullopt;
    const auto result = line.substr(0, tab);
    if (result == "REVOKED") {
      ++revoked;
    } else if (result == "ERROR") {
      if (!failures.empty()) failures += "; ";
      failures += trimmed(line.substr(tab + 1));
    } else if (result != "SKIPPED") {
      return std::nullopt;
    }
    // Set for skipped bans too, so output with nothing but SKIPPED lines is a valid result of 0.
    any = true;
  }
  if (!any) return std::nullopt;
  // One failed ban makes the whole result an error, and the count of those revoked is not passed
  // on.
  if (!failures.empty()) return Result<std::size_t>(Error(platform::escapeControls(failures)));
  return Result<std::size_t>(revoked);
}

}  // namespace

Result<std::size_t> parseRevokeResult(std::string_view output) {
  // A user with no bans: the earlier form prints nothing at all.
  if (trimmed(output).empty()) return std::size_t{0};
  // An empty optional means only that the form is different, so the table is tried next; an error
  // inside it is final.
  if (auto lines = parseRevokeLines(output)) return std::move(*lines);
  auto rows = readTable(output, {"ID", "Username", "Result", "Information"});
  if (!rows) return rows.error();
  std::size_t revoked = 0;
  std::string failures;
  for (const auto& row : *rows) {
    // SKIPPED: the ban was revoked already; it no longer holds the user out.
    if (row[2] == "SUCCESS") {
      // One SUCCESS row and one SKIPPED row give 1.
      ++revoked;
    } else if (row[2] != "SKIPPED") {
      // Any result other than the two known ones counts as a failure, so an unfamiliar word is
      // reported instead of ignored.
      if (!failures.empty()) failures += "; ";
      failures += concat("ban ", row[0], ": ", row[2], " ", row[3]);
    }
  }
  if (!failures.empty()) return Error(platform::escapeControls(failures));
  return revoked;
}

StorageCommands::Run StorageCommands::run(std::vector<std::string> args,
                                          std::optional<std::string_view> username) const {
  // The configuration flag has to come before "--", after which everything is read as a plain
  // argument.
  args.push_back("--config");
  args.push_back(configPath_);
  if (username) {
    // After "--" a username that begins with "-" is still the argument.
    args.emplace_back("--");
    args.emplace_back(*username);
  }
  auto ran = platform::runProcess(program_.path(), args);
  Run result;
  // A failed run is not turned into an error here, because for some commands it is an expected
  // answer that the caller recognises by the output.
  result.ok = ran.ok();
  result.output = std::move(ran.output);
  if (ran.error) result.failure = ran.error->message();
  return result;
}

namespace {

Error failed(std::string_view step, std::string_view output, std::string_view failure) {
  const std::string message = messageOf(output);
  // The program's own words are preferred; the process failure is used only when the output was
  // blank.
  return Error(concat(step, ": ", message.empty() ? std::string(failure) : message));
}

}  // namespace

Result<bool> StorageCommands::deleteTotp(std::string_view username) const {
  const auto ran = run({"storage", "user", "totp", "delete"}, username);
  // True means a configuration was deleted, false that the user had none.
  if (ran.ok) return true;
  if (saysNoTotpConfiguration(ran.output, username)) return false;
  return failed("deleting the TOTP configuration", ran.output, ran.failure);
}

Result<std::vector<WebAuthnKey>> StorageCommands::listWebAuthn(std::string_view username) const {
  const auto ran = run({"storage", "user", "webauthn", "list"}, username);
  if (!ran.ok) {
    // The program fails for a user without keys, and that is answered as an empty list.
    if (saysNoWebAuthnCredentials(ran.output, username)) return std::vector<WebAuthnKey>();
    return failed("listing the security keys", ran.output, ran.failure);
  }
  auto keys = parseWebAuthnList(ran.output);
  if (!keys) return platform::wrap("listing the security keys", keys.error());
  return keys;
}

platform::Status StorageCommands::deleteAllWebAuthn(std::string_view username) const {
  const auto ran = run({"storage", "user", "webauthn", "delete", "--all"}, username);
  if (ran.ok) return platform::success();
  return failed("deleting the security keys", ran.output, ran.failure);
}

Result<std::optional<std::vector<UserBan>>> StorageCommands::listUserBans() const {
  const auto ran = run({"storage", "bans", "user", "list"});
  if (!ran.ok) {
    // An empty optional says that this Authelia has no bans command, while an empty list inside it
    // says that nobody is banned.
    if (saysUnknownBansCommand(ran.output)) return std::optional<std::vector<UserBan>>();
    return failed("listing the bans", ran.output, ran.failure);
  }
  auto bans = parseUserBans(ran.output);
  if (!bans) return platform::wrap("listing the bans", bans.error());
  return std::optional<std::vector<UserBan>>(std::move(*bans));
}

Result<std::optional<std::size_t>> StorageCommands::revokeUserBans(
    std::string_view username) const {
  const auto ran = run({"storage", "bans", "user", "revoke"}, username);
  if (!ran.ok) {
    // Kept apart from a count of 0, which means the command exists but revoked nothing.
    if (saysUnknownBansCommand(ran.output)) return std::optional<std::size_t>();
    return failed("revoking the bans", ran.output, ran.failure);
  }
  auto revoked = parseRevokeResult(ran.output);
  if (!revoked) return platform::wrap("revoking the bans", revoked.error());
  return std::optional<std::size_t>(*revoked);
}

}  // namespace quorvane::authelia
