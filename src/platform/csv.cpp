/*
 * Builds CSV text by appending to a string the caller owns, so one buffer can gather many lines;
 * appendCsvLine puts the commas between cells and leaves the escaping of each to appendCsvCell.
 */
#include "platform/csv.hpp"

namespace quorvane::platform {
namespace {

bool looksLikeFormula(std::string_view value) {
  if (value.empty()) return false;
  switch (value.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

void appendCsvCell(std::string& out, std::string_view value) {
  out += '"';
  if (looksLikeFormula(value)) out += '\'';
  for (const char c : value) {
    // The text a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendCsvLine(std::string& out, std::initializer_list<std::string_view> cells) {
  bool first = true;
  for (const auto cell : cells) {
    if (!first) out += ',';
    first = false;
    appendCsvCell(out, cell);
  }
  out += "\r\n";
}

}  // namespace quorvane::platform
