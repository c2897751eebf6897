#include "authelia/yaml_scalar.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

#include "platform/utf8.hpp"

namespace quorvane::authelia {
namespace {

// A small cursor for the hand-written matchers below (no std::regex: its
// recursive matcher can overflow the stack on long texts).
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  std::size_t pos() const { return pos_; }

  bool eat(char c) {
    if (done() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool eatAny(std::string_view set) {
    if (done() || set.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }
  bool eatWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  void eatSign() { eatAny("+-"); }
  // Eats characters of set; how many.
  std::size_t eatRun(std::string_view set, std::size_t most = std::string_view::npos) {
    std::size_t count = 0;
    while (count < most && eatAny(set)) ++count;
    return count;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsOrUnderscore = "0123456789_";

bool oneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

bool isNullWord(std::string_view text) { return oneOf(text, {"", "~", "null", "Null", "NULL"}); }

// YAML 1.2's booleans and the older YAML 1.1 forms.
bool isBooleanWord(std::string_view text) {
  return oneOf(
      text, {"true", "True", "TRUE", "false", "False", "FALSE", "y",  "Y",  "yes", "Yes", "YES",
             "n",    "N",    "no",   "No",    "NO",    "on",    "On", "ON", "off", "Off", "OFF"});
}

// [-+]?\.(inf|Inf|INF) and \.(nan|NaN|NAN).
bool isInfinityOrNan(std::string_view text) {
  if (oneOf(text, {".nan", ".NaN", ".NAN"})) return true;
  Cursor c(text);
  c.eatSign();
  return (c.eatWord(".inf") || c.eatWord(".Inf") || c.eatWord(".INF")) && c.done();
}

// The part of a sexagesimal number after its first run of digits:
// (:[0-5]?[0-9])+. Eating two digits whenever the first allows it is enough,
// because a part ends at a colon or at the end of the text.
bool eatSexagesimalParts(Cursor& c) {
  std::size_t parts = 0;
  while (c.eat(':')) {
    const char first = c.peek();
    if (!c.eatAny(kDigits)) return false;
    if (first <= '5') c.eatAny(kDigits);
    ++parts;
  }
  return parts > 0;
}

// [eE] then the sign (required by YAML 1.1 readers, optional in YAML 1.2:
// taken as optional) and digits.
bool eatExponent(Cursor& c, std::string_view digits) {
  if (!c.eatAny("eE")) return false;
  c.eatSign();
  return c.eatRun(digits) > 0;
}

// YAML 1.1 integers: [-+]? then 0b[01_]+, 0x[0-9a-fA-F_]+, 0[0-7_]+, 0,
// [1-9][0-9_]*, or the sexagesimal [1-9][0-9_]*(:[0-5]?[0-9])+. Every text
// of digits and underscores is taken (a YAML 1.2 reader reads "08" as a
// float), and so is a sexagesimal number that starts with 0.
bool isYaml11Integer(std::string_view text) {
  Cursor c(text);
  c.eatSign();
  if (c.eatWord("0b")) return c.eatRun("01_") > 0 && c.done();
  if (c.eatWord("0x")) return c.eatRun("0123456789abcdefABCDEF_") > 0 && c.done();
  if (c.eatRun(kDigits, 1) == 0) return false;
  c.eatRun(kDigitsOrUnderscore);
  return c.done() || (eatSexagesimalParts(c) && c.done());
}

// YAML 1.1 floats: [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?,
// [-+]?\.[0-9][0-9_]*([eE][-+][0-9]+)?, the sexagesimal
// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*, and the infinities and
// not-a-numbers.
bool isYaml11Float(std::string_view text) {
  if (isInfinityOrNan(text)) return true;
  Cursor c(text);
  c.eatSign();
  if (c.eat('.')) {
    if (c.eatRun(kDigits, 1) == 0) return false;
    c.eatRun(kDigitsOrUnderscore);
    return c.done() || (eatExponent(c, kDigits) && c.done());
  }
  if (c.eatRun(kDigits, 1) == 0) return false;
  c.eatRun(kDigitsOrUnderscore);
  if (c.eat('.')) {
    c.eatRun(kDigitsOrUnderscore);
    return c.done() || (eatExponent(c, kDigits) && c.done());
  }
  if (!eatSexagesimalParts(c) || !c.eat('.')) return false;
  c.eatRun(kDigitsOrUnderscore);
  return c.done();
}

// Numbers as a YAML 1.2 reader resolves them. Go's yaml.v3 drops every
// underscore of a text that starts with a sign or a digit before it tries
// [-+]? followed by 0x, 0o or 0b forms, decimal digits (a leading zero makes
// octal, or a float when an 8 or 9 follows), or a float
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?; a text that starts with
// a full stop it hands to a float parser that allows underscores between
// digits.
bool isYaml12Number(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '.') {
    Cursor c(text);
    c.eat('.');
    if (c.eatRun(kDigits, 1) == 0) return false;
    c.eatRun(kDigitsOrUnderscore);
    return c.done() || (eatExponent(c, kDigitsOrUnderscore) && c.done());
  }
  if (std::string_view("+-0123456789").find(text.front()) == std::string_view::npos) return false;
  std::string plain;
  plain.reserve(text.size());
  for (const char ch : text) {
    if (ch != '_') plain.push_back(ch);
  }
  Cursor c(plain);
  c.eatSign();
  if (c.eatWord("0x") || c.eatWord("0X")) return c.eatRun("0123456789abcdefABCDEF") > 0 && c.done();
  if (c.eatWord("0o") || c.eatWord("0O")) return c.eatRun("01234567") > 0 && c.done();
  if (c.eatWord("0b") || c.eatWord("0B")) return c.eatRun("01") > 0 && c.done();
  if (c.eat('.')) {
    if (c.eatRun(kDigits) == 0) return false;
  } else {
    if (c.eatRun(kDigits) == 0) return false;
    if (c.eat('.')) c.eatRun(kDigits);
  }
  return c.done() || (eatExponent(c, kDigits) && c.done());
}

// Timestamps: a date [0-9]{4}-[0-9]{1,2}-[0-9]{1,2} alone, or followed by
// [Tt] or white space, a time [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}, a fraction
// and a zone (Z or [-+]hh(:mm)?, white space allowed before it). Out-of-range
// fields are taken too: a reader that matches the form first fails on them.
bool isTimestamp(std::string_view text) {
  Cursor c(text);
  if (c.eatRun(kDigits, 4) != 4 || !c.eat('-')) return false;
  if (c.eatRun(kDigits, 2) == 0 || !c.eat('-') || c.eatRun(kDigits, 2) == 0) return false;
  if (c.done()) return true;
  if (!c.eatAny("Tt") && c.eatRun(" \t") == 0) return false;
  if (c.eatRun(kDigits, 2) == 0 || !c.eat(':') || c.eatRun(kDigits, 2) == 0 || !c.eat(':') ||
      c.eatRun(kDigits, 2) == 0) {
    return false;
  }
  if (c.eat('.')) c.eatRun(kDigits);
  c.eatRun(" \t");
  if (c.eat('Z')) return c.done();
  if (c.eatAny("+-")) {
    if (c.eatRun(kDigits, 2) == 0) return false;
    if (c.eat(':') && c.eatRun(kDigits, 2) != 2) return false;
  }
  return c.done();
}

// What the rules ask about a text's characters, gathered in one pass: every
// text of the users file goes through here, so most of its characters (plain
// ASCII) cost one table look-up.
struct Content {
  bool tab = false;
  bool lineFeed = false;
  bool escape = false;       // a character that needs an escape, or bytes that are no UTF-8
  bool breaksPlain = false;  // ": ", ":\t", " #" or "\t#": a plain text would end there
};

// ASCII characters that matter to inspect (allOrdinaryAscii names the same
// ones); all others are ordinary.
constexpr auto kNotableAscii = [] {
  std::array<bool, 0x80> notable{};
  for (int c = 0; c < 0x20; ++c) notable[c] = true;  // controls, tab and line feed among them
  notable[0x7F] = true;
  notable[' '] = notable[':'] = notable['#'] = true;
  return notable;
}();

void inspectAscii(char c, char previous, Content& content) {
  switch (c) {
    case '\t':
      content.tab = true;
      [[fallthrough]];
    case ' ':
      if (previous == ':') content.breaksPlain = true;
      return;
    case '\n':
      content.lineFeed = true;
      return;
    case '#':
      if (previous == ' ' || previous == '\t') content.breaksPlain = true;
      return;
    case ':':
      return;
    default:
      content.escape = true;  // the other controls and DEL
  }
}

// True when no character of the text is notable or beyond ASCII, as for
// nearly every digest, address and name: one pass without branches, which
// the compiler turns into vector instructions, settles it.
bool allOrdinaryAscii(std::string_view text) {
  bool notable = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    notable |= (byte < 0x20) | (byte >= 0x7F) | (byte == ' ') | (byte == ':') | (byte == '#');
  }
  return !notable;
}

Content inspect(std::string_view text) {
  Content content;
  if (allOrdinaryAscii(text)) return content;
  char previous = '\0';
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (kNotableAscii[byte]) inspectAscii(text[pos], previous, content);
      previous = text[pos];
      ++pos;
      continue;
    }
    const platform::Utf8Char c = platform::decodeUtf8(text, pos);
    if (!c.valid || needsEscape(c.codePoint)) content.escape = true;
    previous = '\0';
    pos += c.length;
  }
  return content;
}

// The part of cannotStandPlain that looks at the text's ends.
bool endsCannotStandPlain(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return true;
  const char first = text.front();
  if (std::string_view("!\"#%&'*,>@[]`{}|").find(first) != std::string_view::npos) return true;
  if (std::string_view("-?:").find(first) != std::string_view::npos &&
      (text.size() == 1 || text[1] == ' ' || text[1] == '\t')) {
    return true;
  }
  if (text.starts_with("---") || text.starts_with("...")) return true;
  return text.back() == ':';
}

void appendHex(std::string& out, char prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

// YAML's one-letter escapes, as common YAML writers spell them and
// administrators diffing the file expect; empty for a character without one.
// (The no-break space needs no escape and is written as it is; it is listed
// to keep the table whole.)
std::string_view shortEscape(char32_t cp) {
  switch (cp) {
    case 0x00:
      return "\\0";
    case 0x07:
      return "\\a";
    case 0x08:
      return "\\b";
    case 0x09:
      return "\\t";
    case 0x0A:
      return "\\n";
    case 0x0B:
      return "\\v";
    case 0x0C:
      return "\\f";
    case 0x0D:
      return "\\r";
    case 0x1B:
      return "\\e";
    case 0x85:
      return "\\N";
    case 0xA0:
      return "\\_";
    case 0x2028:
      return "\\L";
    case 0x2029:
      return "\\P";
    default:
      return {};
  }
}

// A character's escape: its one-letter form when YAML has one, else the
// shortest of \xXX, \uXXXX and \UXXXXXXXX.
void appendEscape(std::string& out, char32_t cp) {
  if (const std::string_view escape = shortEscape(cp); !escape.empty()) {
    out += escape;
  } else if (cp <= 0xFF) {
    appendHex(out, 'x', cp, 2);
  } else if (cp <= 0xFFFF) {
    appendHex(out, 'u', cp, 4);
  } else {
    appendHex(out, 'U', cp, 8);
  }
}

}  // namespace

bool needsEscape(char32_t cp) {
  if (cp == U'\t' || cp == U'\n') return false;
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xFEFF || cp == 0x2028 || cp == 0x2029) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;  // noncharacters
  if ((cp & 0xFFFE) == 0xFFFE) return true;       // U+FFFE, U+FFFF, U+1FFFE ...
  return cp >= 0xD800 && (cp <= 0xDFFF || cp > 0x10FFFF);
}

bool resolvesToNonText(std::string_view text) {
  // Every null, boolean, number, timestamp and special key starts with one of
  // these; most texts (names, addresses, digests) are settled here.
  if (!text.empty() &&
      std::string_view("~nNtTfFyYoO<=.+-0123456789").find(text.front()) == std::string_view::npos) {
    return false;
  }
  return isNullWord(text) || isBooleanWord(text) || text == "<<" || text == "=" ||
         isYaml11Integer(text) || isYaml11Float(text) || isYaml12Number(text) || isTimestamp(text);
}

bool cannotStandPlain(std::string_view text) {
  return endsCannotStandPlain(text) || inspect(text).breaksPlain;
}

ScalarForm chooseScalarForm(std::string_view text, ScalarPlace place) {
  const Content content = inspect(text);
  if (place == ScalarPlace::kValue && content.lineFeed) {
    // Trailing spaces on a line of a literal block are easily lost by
    // editors and tools; quoted they survive.
    const bool spaceAtLineEnd = text.back() == ' ' || text.find(" \n") != std::string_view::npos;
    if (!content.escape && !spaceAtLineEnd) return ScalarForm::kLiteral;
    return ScalarForm::kDoubleQuoted;
  }
  if (text.empty() || content.tab || content.escape || content.lineFeed) {
    return ScalarForm::kDoubleQuoted;
  }
  if (resolvesToNonText(text)) return ScalarForm::kDoubleQuoted;
  if (content.breaksPlain || endsCannotStandPlain(text)) return ScalarForm::kSingleQuoted;
  return ScalarForm::kPlain;
}

std::string doubleQuoted(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::Utf8Char c = platform::decodeUtf8(text, pos);
    if (!c.valid) {
      // Bytes that are no UTF-8 cannot be written as they are; as escapes the
      // file stays readable (a reader takes them for the characters U+0080 to
      // U+00FF).
      appendHex(out, 'x', static_cast<unsigned char>(text[pos]), 2);
    } else if (c.codePoint == U'"') {
      out += "\\\"";
    } else if (c.codePoint == U'\\') {
      out += "\\\\";
    } else if (c.codePoint == U'\t' || c.codePoint == U'\n' || needsEscape(c.codePoint)) {
      appendEscape(out, c.codePoint);
    } else {
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  out.push_back('"');
  return out;
}

std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  out.reserve(text.size() + 2);
  for (const char ch : text) {
    out.push_back(ch);
    if (ch == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

void appendLiteralBlock(std::string& out, std::string_view text, int indent) {
  out.push_back('|');
  // Readers take the indentation from the first non-empty line; when that
  // line starts with white space or empty lines come first, it is given.
  // Every caller indents the lines 4 deeper than the line that holds "|".
  if (text.front() == ' ' || text.front() == '\t' || text.front() == '\n') out.push_back('4');
  const std::size_t lastContent = text.find_last_not_of('\n');
  const std::size_t trailingLineFeeds =
      lastContent == std::string_view::npos ? text.size() : text.size() - lastContent - 1;
  if (trailingLineFeeds == 0) {
    out.push_back('-');
  } else if (trailingLineFeeds > 1 || lastContent == std::string_view::npos) {
    // A text of line feeds alone has no content line, so "clip" would drop
    // its one line feed: "keep" holds it.
    out.push_back('+');
  }
  out.push_back('\n');
  // Each line feed ends a line; what follows the last one is a line only
  // when it is not empty.
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out.append(static_cast<std::size_t>(indent), ' ').append(line);
    out.push_back('\n');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::string keyScalar(std::string_view text) {
  switch (chooseScalarForm(text, ScalarPlace::kKey)) {
    case ScalarForm::kDoubleQuoted:
    case ScalarForm::kLiteral:  // never chosen for a key
      return doubleQuoted(text);
    case ScalarForm::kSingleQuoted:
      return singleQuoted(text);
    case ScalarForm::kPlain:
      break;
  }
  return std::string(text);
}

void appendValueScalar(std::string& out, std::string_view text, int literalIndent) {
  switch (chooseScalarForm(text, ScalarPlace::kValue)) {
    case ScalarForm::kLiteral:
      appendLiteralBlock(out, text, literalIndent);
      return;
    case ScalarForm::kDoubleQuoted:
      out += doubleQuoted(text);
      break;
    case ScalarForm::kSingleQuoted:
      out += singleQuoted(text);
      break;
    case ScalarForm::kPlain:
      out.append(text);
      break;
  }
  out.push_back('\n');
}

}  // namespace quorvane::authelia
