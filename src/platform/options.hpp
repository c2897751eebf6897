#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::platform {

// A command-line parser with the familiar single-dash syntax: "-name value",
// "-name=value", "--name" for text options; "-flag", "-flag=true|false" for
// booleans. Parsing stops at the first non-option argument or after "--".
class OptionParser {
 public:
  enum class Outcome { parsed, help, failed };

  struct Parsed {
    Outcome outcome = Outcome::parsed;
    std::string message;                 // why parsing failed; empty otherwise
    std::vector<std::string> arguments;  // what follows the options
  };

  void addText(std::string name, const std::string& defaultValue, std::string usage);
  void addBool(std::string name, std::string usage);
  // A command that may follow the options (its words and their placeholders,
  // such as "backup FILE"), listed in the help text after the options.
  void addCommand(std::string syntax, std::string usage);
  // An environment variable the program reads, listed in the help text after
  // the commands.
  void addEnvironment(std::string name, std::string usage);

  // Parses the arguments after the program name.
  Parsed parse(const std::vector<std::string>& args);

  const std::string& text(std::string_view name) const;
  bool flag(std::string_view name) const;

  // "Usage of PROGRAM:" and one entry per option in alphabetical order;
  // then, when there are commands, "Commands (after the options):" and one
  // entry per command, and when there are environment variables,
  // "Environment:" and one entry per variable, in the order they were added.
  std::string helpText(std::string_view programName) const;

 private:
  struct Option {
    bool isBool = false;
    std::string defaultValue;
    std::string usage;
    std::string value;
  };

  std::optional<std::string> parseOne(const std::vector<std::string>& args, size_t& next,
                                      bool& stop, bool& help);

  std::map<std::string, Option, std::less<>> options_;
  using Entries = std::vector<std::pair<std::string, std::string>>;  // what, usage
  Entries commands_;
  Entries environment_;
};

}  // namespace quorvane::platform
