#include "database/sql_functions.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "authelia/natural_order.hpp"
#include "database/group_list.hpp"
#include "database/statement.hpp"
#include "platform/letter_case.hpp"
#include "platform/utf8.hpp"

namespace quorvane::database {
namespace {

std::string_view textOf(sqlite3_value* value) {
  const auto* bytes = sqlite3_value_text(value);
  if (bytes == nullptr) return {};
  return {reinterpret_cast<const char*>(bytes),
          static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

// Whether an ASCII text holds a needle as platform::searchFold writes it,
// without a copy: an ASCII text folds to its capitals.
bool asciiContains(std::string_view text, std::string_view foldedNeedle) {
  return std::search(text.begin(), text.end(), foldedNeedle.begin(), foldedNeedle.end(),
                     [](char a, char b) { return asciiUpper(a) == b; }) != text.end();
}

// Whether the text holds the folded needle, accents and letter case aside.
// Most names are ASCII: they are compared in place, and a needle that folds
// to more than ASCII cannot be in them.
bool containsFolded(std::string_view text, std::string_view foldedNeedle) {
  if (foldedNeedle.empty()) return true;
  if (authelia::isAscii(text))
    return authelia::isAscii(foldedNeedle) && asciiContains(text, foldedNeedle);
  return platform::searchFold(text).find(foldedNeedle) != std::string::npos;
}

// SQLite's destructor of the kept needle: the string it was given is owned here again.
void deleteText(void* text) {
  const std::unique_ptr<std::string> owned(static_cast<std::string*>(text));
}

void containsFunction(sqlite3_context* context, int /*count*/, sqlite3_value** args) {
  try {
    // The needle is the same for every row of a statement: it is folded once
    // and kept with the statement.
    const auto* kept = static_cast<const std::string*>(sqlite3_get_auxdata(context, 1));
    std::string folded;
    if (kept == nullptr) {
      folded = platform::searchFold(textOf(args[1]));
      sqlite3_set_auxdata(context, 1, std::make_unique<std::string>(folded).release(), deleteText);
    }
    const std::string_view needle = kept != nullptr ? std::string_view(*kept) : folded;
    sqlite3_result_int(context, containsFolded(textOf(args[0]), needle) ? 1 : 0);
  } catch (const std::exception&) {
    sqlite3_result_error_nomem(context);
  }
}

void hasGroupFunction(sqlite3_context* context, int /*count*/, sqlite3_value** args) {
  const std::string_view groups = textOf(args[0]);
  const std::string_view name = textOf(args[1]);
  // Every group the reader finds is a piece of the text: most rows are
  // settled without reading the list.
  if (!name.empty() && groups.find(name) == std::string_view::npos) {
    sqlite3_result_int(context, 0);
    return;
  }
  try {
    const auto views = readGroupListViews(groups);
    sqlite3_result_int(context, std::find(views.begin(), views.end(), name) != views.end() ? 1 : 0);
  } catch (const std::exception&) {
    sqlite3_result_error_nomem(context);
  }
}

// The text as Authelia's search compares it, from a text column: Go's
// strings.ToLower, and then (foldKey) its strings.EqualFold.
template <bool kFold>
void goCaseFunction(sqlite3_context* context, int /*count*/, sqlite3_value** args) {
  try {
    std::string lowered = platform::goLower(textOf(args[0]));
    if (kFold) lowered = platform::foldKey(lowered);
    sqlite3_result_text64(context, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::exception&) {
    sqlite3_result_error_nomem(context);
  }
}

void booleanFunction(sqlite3_context* context, int /*count*/, sqlite3_value** args) {
  const auto value = booleanOf(args[0]);
  if (!value) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_int(context, *value ? 1 : 0);
}

}  // namespace

platform::Status registerSqlFunctions(sqlite3* connection) {
  struct Function {
    const char* name;
    int arguments;
    void (*call)(sqlite3_context*, int, sqlite3_value**);
  };
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  for (const Function& function : {Function{"quorvane_has_group", 2, hasGroupFunction},
                                   Function{"quorvane_contains", 2, containsFunction},
                                   Function{"quorvane_boolean", 1, booleanFunction},
                                   Function{"quorvane_go_lower", 1, goCaseFunction<false>},
                                   Function{"quorvane_search_key", 1, goCaseFunction<true>}}) {
    if (sqlite3_create_function_v2(connection, function.name, function.arguments, kFlags, nullptr,
                                   function.call, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return sqliteError(connection);
    }
  }
  return platform::success();
}

}  // namespace quorvane::database
