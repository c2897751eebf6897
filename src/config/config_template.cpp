/*
 * Expands the template actions in a configuration text in one pass from left to right. Text
 * outside the actions is copied; the inside of an action goes to readPipeline, which splits it
 * into commands, and then to evaluate, which runs them in order and hands each result to the next.
 * Three results are kept apart on the way: a text, none for what is not evaluated here, and an
 * error from a function. The last two become a placeholder with a recorded reason, so the rest of
 * the text is still expanded.
 */
#include "config/config_template.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <variant>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace quorvane::config {
namespace {

using platform::concat;
using platform::Error;
using platform::Result;

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimRight(std::string_view text) {
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return text;
}

// An argument of a command: a string or an integer.
using Value = std::variant<std::string, long long>;

// One command of a pipeline: its function and arguments.
struct Command {
  std::string function;
  std::vector<Value> arguments;
};

// Reads a Go string literal ("..." with escapes, or `...`) at the start of
// text; none when it is not one this reader understands.
std::optional<std::string> readString(std::string_view& text) {
  // The caller must have seen the opening quote, since it is skipped without a check. With ab
  // between back quotes, end is 3: the value is the 2 characters from 1, and 4 characters are
  // removed.
  if (text.starts_with('`')) {
    const auto end = text.find('`', 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text.substr(1, end - 1));
    text.remove_prefix(end + 1);
    return value;
  }
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c != '\\') {
      value.push_back(c);
      continue;
    }
    // A backslash at the very end has nothing to escape; the check also keeps text[i] below in
    // range.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        value.push_back('\n');
        break;
      case 't':
        value.push_back('\t');
        break;
      case 'r':
        value.push_back('\r');
        break;
      case '\\':
        value.push_back('\\');
        break;
      case '"':
        value.push_back('"');
        break;
      default:
        // Go knows more escapes, such as \x41. Refusing them leaves the action unevaluated, where
        // a guess could give a value that differs from Authelia's.
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// The commands of a pipeline; none when it holds anything this reader does
// not understand (variables, fields, parentheses, keywords).
std::optional<std::vector<Command>> readPipeline(std::string_view text) {
  // Starting with one empty command keeps commands.back() valid and makes an empty action fail the
  // check at the end.
  std::vector<Command> commands(1);
  text = trimLeft(text);
  while (!text.empty()) {
    Command& command = commands.back();
    if (text.front() == '|') {
      if (command.function.empty()) return std::nullopt;
      commands.emplace_back();
      text = trimLeft(text.substr(1));
      continue;
    }
    if (text.front() == '"' || text.front() == '`') {
      auto value = readString(text);
      // A literal can be an argument but not a command, so "abc" | quote is refused. A bar inside
      // a literal does not end the command, because readString has already taken it.
      if (!value || command.function.empty()) return std::nullopt;
      command.arguments.emplace_back(std::move(*value));
    } else {
      const auto end =
          std::find_if(text.begin(), text.end(), [](char c) { return isSpace(c) || c == '|'; });
      const std::string_view word(text.data(), static_cast<std::size_t>(end - text.begin()));
      text.remove_prefix(word.size());
      const bool digits = !word.empty() && std::all_of(word.begin(), word.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
      // Nine digits at most, so stoll cannot overflow and throw. A sign is not a digit, so -3 is
      // refused, as is a number where a function name is due.
      if (digits && !command.function.empty() && word.size() < 10) {
        command.arguments.emplace_back(std::stoll(std::string(word)));
      } else if (!digits && command.function.empty() &&
                 std::all_of(word.begin(), word.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                 })) {
        // Keywords made of letters pass as well: a lone end becomes a function name, and run then
        // finds no match for it.
        command.function = std::string(word);
      } else {
        return std::nullopt;
      }
    }
    text = trimLeft(text);
  }
  // Catches an empty action and a bar with nothing after it.
  if (commands.back().function.empty()) return std::nullopt;
  return commands;
}

// Pads the start and the place after each newline: width 2 turns "a\nb" into "  a\n  b". A value
// that ends in a newline therefore ends in padding.
std::string indent(long long width, std::string_view value) {
  // readPipeline lets widths up to 999999999 through; the limit bounds the memory taken for each
  // line.
  const std::string padding(static_cast<std::size_t>(std::clamp(width, 0LL, 1024LL)), ' ');
  std::string out = padding;
  for (const char c : value) {
    out.push_back(c);
    if (c == '\n') out += padding;
  }
  return out;
}

std::string quoteUnlessMultiline(std::string_view value, char quote) {
  if (value.find('\n') != std::string_view::npos) return std::string(value);
  return concat(quote, value, quote);
}

// Despite the name it converts either way, as upper says. Bytes other than ASCII letters stay as
// they are, so UTF-8 characters of several bytes remain whole.
std::string lowerAscii(std::string value, bool upper) {
  for (char& c : value) {
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return value;
}

// Authelia's env function hands out no variable of its own that holds a secret.
bool isAutheliaSecretVariable(std::string_view name) {
  // Prefix and suffix must both match, in the case written here: AUTHELIA_JWT_SECRET is held back,
  // AUTHELIA_THEME and a plain JWT_SECRET are not.
  if (!name.starts_with("AUTHELIA_") && !name.starts_with("X_AUTHELIA_")) return false;
  for (const std::string_view suffix :
       {"_FILE", "SECRET", "_KEY", "PASSWORD", "_TOKEN", "CERTIFICATE_CHAIN"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// The outcome of one command: its text, none when the function is unknown or
// its arguments do not fit, or an error of the function itself.
Result<std::optional<std::string>> run(const Command& command) {
  using Outcome = std::optional<std::string>;
  const auto& args = command.arguments;
  // Null both for an absent argument and for one of the other type, so lower 5 simply matches no
  // function below.
  const auto text = [&](std::size_t i) -> const std::string* {
    return i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
  };
  const auto number = [&](std::size_t i) -> const long long* {
    return i < args.size() ? std::get_if<long long>(&args[i]) : nullptr;
  };
  const std::string& name = command.function;
  if ((name == "secret" || name == "fileContent") && args.size() == 1 && text(0)) {
    auto content = platform::readFile(*text(0));
    if (!content) return content.error();
    // fileContent keeps every byte, while secret turns "abc\n\n" into "abc".
    if (name == "secret") {
      while (!content->empty() && content->back() == '\n') content->pop_back();
    }
    return Outcome(std::move(*content));
  }
  if (name == "env" && args.size() == 1 && text(0)) {
    const char* value = std::getenv(text(0)->c_str());
    // Unset and held back variables both give empty text, which counts as evaluated: no
    // placeholder is written for them.
    if (value == nullptr || isAutheliaSecretVariable(*text(0))) return Outcome(std::string());
    return Outcome(std::string(value));
  }
  if (args.size() == 1 && text(0)) {
    const std::string& value = *text(0);
    if (name == "squote") return Outcome(concat("'", value, "'"));
    if (name == "quote") return Outcome(platform::quoted(value));
    if (name == "msquote") return Outcome(quoteUnlessMultiline(value, '\''));
    if (name == "mquote") {
      return Outcome(value.find('\n') != std::string::npos ? value : platform::quoted(value));
    }
    if (name == "trim") return Outcome(std::string(trimLeft(trimRight(value))));
    if (name == "lower" || name == "upper") return Outcome(lowerAscii(value, name == "upper"));
  }
  if ((name == "indent" || name == "nindent") && args.size() == 2 && number(0) && text(1)) {
    return Outcome(concat(name == "nindent" ? "\n" : "", indent(*number(0), *text(1))));
  }
  if (name == "mindent" && args.size() == 3 && number(0) && text(1) && text(2)) {
    // A single line comes back bare, without the prefix of argument 1. With 2, "|" and "a\nb" the
    // result is "|\n  a\n  b", which YAML reads as a block scalar.
    if (text(2)->find('\n') == std::string::npos) return Outcome(*text(2));
    return Outcome(concat(*text(1), "\n", indent(*number(0), *text(2))));
  }
  return Outcome();
}

// Runs a pipeline: each command's outcome is the last argument of the next.
Result<std::optional<std::string>> evaluate(std::vector<Command> commands) {
  std::optional<std::string> piped;
  for (Command& command : commands) {
    // In secret "/x" | indent 2 the file's text lands behind the 2, as argument 1, where run
    // expects it.
    if (piped) command.arguments.emplace_back(std::move(*piped));
    auto outcome = run(command);
    if (!outcome) {
      return platform::wrap(concat("template: error calling ", command.function), outcome.error());
    }
    // One command without a result makes the whole action unevaluated, and the commands after it
    // do not run.
    if (!*outcome) return std::optional<std::string>();
    piped = std::move(**outcome);
  }
  return piped;
}

}  // namespace

bool templateFilterEnabled(std::string_view filters) {
  // For "a,Template" the first turn drops "a," and the second matches. Names are compared whole,
  // without trimming blanks.
  while (!filters.empty()) {
    const auto comma = filters.find(',');
    if (platform::concat(lowerAscii(std::string(filters.substr(0, comma)), false)) == "template") {
      return true;
    }
    if (comma == std::string_view::npos) break;
    filters.remove_prefix(comma + 1);
  }
  return false;
}

Result<TemplateOutput> applyTemplateFilter(std::string_view text) {
  TemplateOutput output;
  while (true) {
    const auto open = text.find(kOpen);
    if (open == std::string_view::npos) {
      output.text.append(text);
      return output;
    }
    std::string_view before = text.substr(0, open);
    std::string_view rest = text.substr(open + kOpen.size());
    // "{{- " takes the white space before the action away; "{{-3" is a number.
    if (rest.size() >= 2 && rest[0] == '-' && isSpace(rest[1])) {
      // before starts where the previous action ended, so white space written by that action's
      // function is not touched.
      before = trimRight(before);
      rest.remove_prefix(1);
    }
    output.text.append(before);
    const auto close = rest.find(kClose);
    if (close == std::string_view::npos) return Error("template: unclosed action");
    std::string_view action = rest.substr(0, close);
    // Moving text past the action before evaluating it lets every continue below make progress. It
    // also means that a function's result is not scanned for further actions.
    text = rest.substr(close + kClose.size());
    // The dash needs white space in front of it; in "{{ x-}}" it stays part of the word, which
    // readPipeline refuses.
    if (action.size() >= 2 && action.back() == '-' && isSpace(action[action.size() - 2])) {
      action.remove_suffix(1);
      text = trimLeft(text);
    }
    action = trimLeft(trimRight(action));
    // A comment writes nothing, but its trim markers have already taken effect.
    if (action.starts_with("/*") && action.ends_with("*/")) continue;
    std::string reason;
    if (auto commands = readPipeline(action)) {
      auto evaluated = evaluate(std::move(*commands));
      if (evaluated && *evaluated) {
        output.text.append(**evaluated);
        continue;
      }
      if (!evaluated) reason = evaluated.error().message();
    }
    // Reached without a reason when the action could not be read or a function gave none. For
    // uuidv4 | quote the message names uuidv4, the text up to the first blank, tab or bar.
    if (reason.empty()) {
      reason = concat("template: function ",
                      platform::quoted(action.substr(0, action.find_first_of(" \t|"))),
                      " is not evaluated here");
    }
    output.text.append(kUnevaluatedAction);
    if (std::find(output.unevaluated.begin(), output.unevaluated.end(), reason) ==
        output.unevaluated.end()) {
      output.unevaluated.push_back(std::move(reason));
    }
  }
}

}  // namespace quorvane::config
