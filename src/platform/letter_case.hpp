#pragma once

#include <string>
#include <string_view>

// Letter case the way Authelia's Go code compares names: its file backend's
// search settings use strings.ToLower and strings.EqualFold, whose tables
// (Go's unicode package) are compiled in at build time. A byte that is not
// UTF-8 reads as U+FFFD, as Go reads it.
namespace quorvane::platform {

// strings.ToLower: every character's simple lower case.
std::string goLower(std::string_view text);

// A text that two texts share exactly when strings.EqualFold holds between
// them: every character replaced by the smallest of its case-folding orbit.
std::string foldKey(std::string_view text);

// A text as a search compares it, accents and letter case aside: the
// canonical decomposition (NFD) of each character without the combining
// marks, then simple case folding (each character the smallest of its
// case-folding orbit, so "ß" stays apart from "ss"). "Thérèse", "THERESE"
// and "therese" give the same text. ASCII letters come out in capitals.
std::string searchFold(std::string_view text);
// The same appended to out.
void appendSearchFold(std::string& out, std::string_view text);

// Whether every character is one the Unicode version of the tables assigns
// (and the text is UTF-8): a newer version may give an unassigned character a
// lower case that the tables do not know.
bool isAssignedText(std::string_view text);

// The Unicode version the tables follow.
std::string_view letterCaseUnicodeVersion();

}  // namespace quorvane::platform
