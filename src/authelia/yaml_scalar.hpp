#pragma once

#include <string>
#include <string_view>

// How the users file writes one text so that every YAML reader (YAML 1.1
// readers such as PyYAML, YAML 1.2 readers such as Go's yaml.v3, and
// yaml-cpp) reads it back as exactly that text and nothing in it can change
// the structure of the document.
namespace quorvane::authelia {

enum class ScalarForm { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// A key (a username) can never be a literal block; a value (a field value or
// a group name) can.
enum class ScalarPlace { kKey, kValue };

// The first form that applies:
// 1. literal block: a value holding a line feed, unless it ends with a space,
//    has a space before a line feed or holds a character that needs an escape;
// 2. double-quoted: empty; holds a tab, a line feed (keys and the values that
//    step 1 turned away), a character that needs an escape or bytes that are
//    no UTF-8; or reads as something other than a text when plain
//    (resolvesToNonText);
// 3. single-quoted: cannot stand plain (cannotStandPlain);
// 4. plain.
ScalarForm chooseScalarForm(std::string_view text, ScalarPlace place);

// True when a YAML 1.1 or 1.2 reader takes the plain text for a null, a
// boolean, an integer, a float, a sexagesimal number, a timestamp, or a merge
// ("<<") or value ("=") key.
bool resolvesToNonText(std::string_view text);

// True when the plain text would not read back as one scalar: it starts or
// ends with a space, starts with an indicator character, starts with "---" or
// "...", or holds ": " or " #" or ends with ":".
bool cannotStandPlain(std::string_view text);

// True for a character that the double-quoted form writes as an escape: C0
// and C1 controls other than tab and line feed, DEL, the byte-order mark, the
// line and paragraph separators, and the noncharacters.
bool needsEscape(char32_t cp);

std::string doubleQuoted(std::string_view text);
std::string singleQuoted(std::string_view text);

// Appends the literal block for text: the header ("|", "4" when the first
// line starts with white space or is empty, then the chomping indicator), a
// line feed, and the text's lines, each non-empty one indented by indent
// spaces.
void appendLiteralBlock(std::string& out, std::string_view text, int indent);

// Appends a value (a field value or a group name) in the form
// chooseScalarForm selects, and a line feed; a literal block's lines are
// indented by literalIndent spaces, which must be 4 more than the indentation
// of the line that holds the value.
void appendValueScalar(std::string& out, std::string_view text, int literalIndent);

// A key (a username) in the form chooseScalarForm selects, on one line.
std::string keyScalar(std::string_view text);

}  // namespace quorvane::authelia
