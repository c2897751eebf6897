#include "platform/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.hpp"

namespace quorvane::platform {
namespace {

OptionParser serviceOptions() {
  // Added out of alphabetical order, so the help test proves that the list is sorted and not
  // merely printed as it was registered.
  OptionParser options;
  options.addText("config", "", "Path to Authelia configuration.yml (default: auto-discover)");
  options.addBool("bootstrap", "Run bootstrap process only (first-time setup)");
  options.addText("listen", "", "API server listen address");
  options.addText("db", "quorvane.db", "SQLite database path");
  options.addBool("version", "Show version information");
  return options;
}

// One command line and what it must give. The last three fields are compared only when the outcome
// is parsed, so the rows for failures and help leave them empty.
struct Case {
  std::vector<std::string> args;
  OptionParser::Outcome outcome;
  std::string message;
  std::string db;
  bool bootstrap;
  std::string config;
};

class OptionParsing : public ::testing::TestWithParam<Case> {};

TEST_P(OptionParsing, ParsesLikeTheStandardFlagSyntax) {
  const Case& c = GetParam();
  OptionParser options = serviceOptions();
  const auto parsed = options.parse(c.args);
  EXPECT_EQ(parsed.outcome, c.outcome);
  EXPECT_EQ(parsed.message, c.message);
  if (c.outcome == OptionParser::Outcome::parsed) {
    EXPECT_EQ(options.text("db"), c.db);
    EXPECT_EQ(options.flag("bootstrap"), c.bootstrap);
    EXPECT_EQ(options.text("config"), c.config);
  }
}

using O = OptionParser::Outcome;
// One dash or two mean the same, and a text value follows an equals sign or is the next word, even
// one that looks like an option: -db -bootstrap sets db to "-bootstrap" and leaves the flag false.
// "-db=" gives the empty text, not the default. An unknown option is reported with one dash
// however it was typed, while bad syntax is quoted as typed. Help wins even when written as
// -help=false.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionParsing,
    ::testing::Values(
        Case{{}, O::parsed, "", "quorvane.db", false, ""},
        Case{{"-db", "x.db"}, O::parsed, "", "x.db", false, ""},
        Case{{"--db=y.db"}, O::parsed, "", "y.db", false, ""},
        Case{{"-db="}, O::parsed, "", "", false, ""},
        Case{{"-db", "-bootstrap"}, O::parsed, "", "-bootstrap", false, ""},
        Case{{"-bootstrap"}, O::parsed, "", "quorvane.db", true, ""},
        Case{{"--bootstrap=false"}, O::parsed, "", "quorvane.db", false, ""},
        Case{{"-bootstrap=1", "-config", "c.yml"}, O::parsed, "", "quorvane.db", true, "c.yml"},
        // a boolean never takes the next argument: parsing stops at "true"
        Case{{"-bootstrap", "true", "-db", "z.db"}, O::parsed, "", "quorvane.db", true, ""},
        Case{{"stray", "-bootstrap"}, O::parsed, "", "quorvane.db", false, ""},
        Case{{"--", "-bootstrap"}, O::parsed, "", "quorvane.db", false, ""},
        Case{{"-", "-bootstrap"}, O::parsed, "", "quorvane.db", false, ""},
        Case{{"-x"}, O::failed, "flag provided but not defined: -x", "", false, ""},
        Case{{"--nope=1"}, O::failed, "flag provided but not defined: -nope", "", false, ""},
        Case{{"-db"}, O::failed, "flag needs an argument: -db", "", false, ""},
        Case{{"-bootstrap=maybe"},
             O::failed,
             "invalid boolean value \"maybe\" for -bootstrap: parse error",
             "",
             false,
             ""},
        Case{{"---db"}, O::failed, "bad flag syntax: ---db", "", false, ""},
        Case{{"-=x"}, O::failed, "bad flag syntax: -=x", "", false, ""},
        Case{{"-h"}, O::help, "", "", false, ""}, Case{{"--help"}, O::help, "", "", false, ""},
        Case{{"-help=false"}, O::help, "", "", false, ""}));

// The options end at the first word that is none. A double dash is dropped, so "-- -bootstrap"
// returns just -bootstrap, while a plain word is kept together with all that follows it, options
// included.
TEST(OptionArguments, TheWordsAfterTheOptionsComeBack) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {}},
      {{"-db", "x.db"}, {}},
      {{"-db", "x.db", "token", "create", "ci"}, {"token", "create", "ci"}},
      {{"--", "-bootstrap"}, {"-bootstrap"}},
      {{"-bootstrap", "true", "-db", "z.db"}, {"true", "-db", "z.db"}},
  };
  for (const auto& [args, arguments] : cases) {
    OptionParser options = serviceOptions();
    EXPECT_EQ(options.parse(args).arguments, arguments);
  }
}

TEST(OptionHelp, ListsOptionsAlphabeticallyWithTypeAndDefault) {
  OptionParser options = serviceOptions();
  EXPECT_EQ(options.helpText("./q"),
            "Usage of ./q:\n"
            "  -bootstrap\n"
            "    \tRun bootstrap process only (first-time setup)\n"
            "  -config string\n"
            "    \tPath to Authelia configuration.yml (default: auto-discover)\n"
            "  -db string\n"
            "    \tSQLite database path (default \"quorvane.db\")\n"
            "  -listen string\n"
            "    \tAPI server listen address\n"
            "  -version\n"
            "    \tShow version information\n");
  options.addCommand("backup FILE", "Copy the database");
  options.addCommand("token list", "List the tokens");
  EXPECT_TRUE(
      options.helpText("./q").ends_with("    \tShow version information\n"
                                        "Commands (after the options):\n"
                                        "  backup FILE\n"
                                        "    \tCopy the database\n"
                                        "  token list\n"
                                        "    \tList the tokens\n"));
  options.addEnvironment("QUORVANE_DB_PATH", "The database");
  options.addEnvironment("QUORVANE_LISTEN_ADDR", "The address");
  EXPECT_TRUE(
      options.helpText("./q").ends_with("    \tList the tokens\n"
                                        "Environment:\n"
                                        "  QUORVANE_DB_PATH\n"
                                        "    \tThe database\n"
                                        "  QUORVANE_LISTEN_ADDR\n"
                                        "    \tThe address\n"));
}

// Every option added is in the help text, whatever its kind, so a new
// option cannot be left out of it.
TEST(OptionHelp, NamesEveryOptionAdded) {
  OptionParser options;
  const std::vector<std::string> texts = {"config", "db", "listen", "log-level", "z"};
  const std::vector<std::string> flags = {"bootstrap", "version", "a"};
  for (const auto& name : texts) options.addText(name, "", concat("text ", name));
  for (const auto& name : flags) options.addBool(name, concat("flag ", name));
  const std::string help = options.helpText("q");
  for (const auto& name : texts) {
    EXPECT_NE(help.find(concat("  -", name, " string\n    \ttext ", name)), std::string::npos)
        << name;
  }
  for (const auto& name : flags) {
    EXPECT_NE(help.find(concat("  -", name, "\n    \tflag ", name)), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace quorvane::platform
