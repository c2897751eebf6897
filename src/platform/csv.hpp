#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvane::platform {

// Every CSV text the service writes follows the rule of the web page's CSV
// files (web/js/csv.js, csvCell): each cell quoted, a quote doubled, and a
// text a spreadsheet would take for a formula or a number (one that begins
// with =, +, -, @, a tab or a carriage return) given a leading apostrophe,
// which spreadsheets show as the text itself. Lines end with CRLF; a file
// begins with a UTF-8 byte order mark, without which spreadsheets read it in
// a legacy encoding and garble accented names.

inline constexpr std::string_view kCsvByteOrderMark = "\xEF\xBB\xBF";

// Appends one cell, quoted, to out.
void appendCsvCell(std::string& out, std::string_view value);

// Appends one line of cells, separated by commas, ended by CRLF.
void appendCsvLine(std::string& out, std::initializer_list<std::string_view> cells);

}  // namespace quorvane::platform
