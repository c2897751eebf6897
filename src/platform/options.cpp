#include "platform/options.hpp"

#include "platform/text.hpp"

namespace quorvane::platform {

void OptionParser::addText(std::string name, const std::string& defaultValue, std::string usage) {
  // The value starts as the default, so text() has an answer when the option is not given. Adding
  // a name again replaces its earlier entry.
  Option option{false, defaultValue, std::move(usage), defaultValue};
  options_.insert_or_assign(std::move(name), std::move(option));
}

void OptionParser::addCommand(std::string syntax, std::string usage) {
  commands_.emplace_back(std::move(syntax), std::move(usage));
}

void OptionParser::addEnvironment(std::string name, std::string usage) {
  environment_.emplace_back(std::move(name), std::move(usage));
}

void OptionParser::addBool(std::string name, std::string usage) {
  options_.insert_or_assign(std::move(name), Option{true, "false", std::move(usage), "false"});
}

OptionParser::Parsed OptionParser::parse(const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    bool stop = false;
    bool help = false;
    auto failure = parseOne(args, next, stop, help);
    if (help) return {Outcome::help, "", {}};
    if (failure) return {Outcome::failed, std::move(*failure), {}};
    if (stop) {
      Parsed parsed;
      parsed.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
      return parsed;
    }
  }
  return {};
}

// Reads the option at args[next]; sets stop at the end of the options.
std::optional<std::string> OptionParser::parseOne(const std::vector<std::string>& args,
                                                  size_t& next, bool& stop, bool& help) {
  const std::string& arg = args[next];
  if (arg.size() < 2 || arg[0] != '-') {
    stop = true;
    return std::nullopt;
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options
      ++next;
      stop = true;
      return std::nullopt;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return concat("bad flag syntax: ", arg);
  }
  ++next;

  std::optional<std::string> value;
  // The first equals sign splits: "-name=b=c" stores "b=c", and "-name=" stores an empty value,
  // which differs from having none.
  if (const auto equals = name.find('=', 1); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
  }

  const auto found = options_.find(name);
  if (found == options_.end()) {
    // Checked after the table lookup, so a program that adds its own "help" or "h" option gets
    // that option instead.
    if (name == "help" || name == "h") {
      help = true;
      return std::nullopt;
    }
    return concat("flag provided but not defined: -", name);
  }
  Option& option = found->second;

  if (option.isBool) {
    // A boolean does not take the next argument: "-flag false" sets the flag to true and leaves
    // "false" as the first argument after the options.
    const auto parsed = parseBool(value.value_or("true"));
    // The fallback "true" parses, so a failure here means that value holds a text.
    if (!parsed)
      return concat("invalid boolean value ", quoted(*value), " for -", name, ": parse error");
    option.value = *parsed ? "true" : "false";
    return std::nullopt;
  }
  // The next argument is taken whatever it looks like: "-name -x" stores "-x".
  if (!value && next < args.size()) value = args[next++];
  if (!value) return concat("flag needs an argument: -", name);
  option.value = std::move(*value);
  return std::nullopt;
}

const std::string& OptionParser::text(std::string_view name) const {
  // The name must have been added before.
  return options_.find(name)->second.value;
}

bool OptionParser::flag(std::string_view name) const {
  // parseOne stores "1", "T" and the like as "true", so one comparison is enough.
  return options_.find(name)->second.value == "true";
}

std::string OptionParser::helpText(std::string_view programName) const {
  std::string text = concat("Usage of ", programName, ":\n");
  for (const auto& [name, option] : options_) {  // the map keeps names in order
    text += concat("  -", name);
    if (!option.isBool) text += " string";
    text += concat("\n    \t", option.usage);
    if (!option.isBool && !option.defaultValue.empty()) {
      text += concat(" (default ", quoted(option.defaultValue), ")");
    }
    text += "\n";
  }
  const auto appendSection = [&text](std::string_view title, const Entries& entries) {
    if (!entries.empty()) text += concat(title, "\n");
    for (const auto& [what, usage] : entries) text += concat("  ", what, "\n    \t", usage, "\n");
  };
  appendSection("Commands (after the options):", commands_);
  appendSection("Environment:", environment_);
  return text;
}

}  // namespace quorvane::platform
