// The shell: parses the command line, loads the configuration, bootstraps,
// opens the database, starts the service and waits for SIGINT or SIGTERM.

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/backup_command.hpp"
#include "app/build_info.hpp"
#include "auth/token_commands.hpp"
#include "bootstrap/bootstrap.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "platform/log.hpp"
#include "platform/options.hpp"
#include "platform/process_limits.hpp"
#include "platform/text.hpp"

namespace {

using namespace quorvane;
using platform::concat;

constexpr const char* kDefaultDatabasePath = "quorvane.db";

// What the service reads from its environment (docs/configuration.md says
// more of each).
void addEnvironment(platform::OptionParser& options) {
  options.addEnvironment("QUORVANE_DB_PATH",
                         "SQLite database path, when neither -db nor config.yml gives one");
  options.addEnvironment("QUORVANE_LISTEN_ADDR",
                         "Listen address, when neither -listen nor config.yml gives one");
  options.addEnvironment("QUORVANE_LOG_LEVEL",
                         "Log level, when neither -log-level nor config.yml gives one");
  options.addEnvironment("QUORVANE_HASH_WORKERS",
                         "Runs of Authelia's hash command at once (default: the usable cores, "
                         "capped by memory)");
  options.addEnvironment("QUORVANE_AUDIT_RETENTION_DAYS",
                         "Days of the audit trail kept (default 0: every row)");
  options.addEnvironment("QUORVANE_SYNC_LOG_RETENTION_DAYS",
                         "Days of sync_logs kept (default 0: every row)");
  options.addEnvironment("QUORVANE_USERNAME_REUSE_DAYS",
                         "Days a deleted username is not given to a new user without \"reuse\" "
                         "(default 0: off)");
  options.addEnvironment("QUORVANE_TRUSTED_PROXIES",
                         "Reverse proxies whose X-Forwarded-For is believed: addresses or CIDR "
                         "ranges (default: none)");
  options.addEnvironment("QUORVANE_PORTAL_URL",
                         "Portal address in the welcome mail (default: Authelia's "
                         "session.cookies authelia_url)");
  options.addEnvironment("AUTHELIA_SESSION_SECRET_FILE",
                         "File holding the session secret, as for Authelia (the first token)");
  options.addEnvironment("X_AUTHELIA_CONFIG_FILTERS",
                         "Authelia's configuration filters; \"template\" is applied as Authelia "
                         "does");
}

platform::OptionParser commandLine() {
  platform::OptionParser options;
  options.addText("config", "", "Path to Authelia configuration.yml (default: auto-discover)");
  options.addBool("bootstrap", "Run bootstrap process only (first-time setup)");
  options.addText("listen", "",
                  "API server listen address (default: from config.yml or 127.0.0.1:8080)");
  options.addText("db", kDefaultDatabasePath, "SQLite database path");
  options.addText("log-level", "",
                  "Log level (debug, info, warn, error) (default: from config.yml or info)");
  options.addBool("version", "Show version information");
  options.addCommand("token create NAME | token list | token revoke NAME",
                     "Create, list or revoke the named administrator tokens of the database (-db)");
  options.addCommand("backup FILE",
                     "Copy the database (-db) while the service runs into FILE, a new file of "
                     "mode 0600");
  addEnvironment(options);
  return options;
}

// Ends the process with status 0 or 2 when the command line asks for help or
// is wrong; returns the words after the options.
std::vector<std::string> parseOrExit(platform::OptionParser& options, int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "quorvane";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = options.parse(args);
  switch (parsed.outcome) {
    case platform::OptionParser::Outcome::parsed:
      return parsed.arguments;
    case platform::OptionParser::Outcome::help:
      platform::writeStderr(options.helpText(program));
      std::exit(0);
    case platform::OptionParser::Outcome::failed:
      platform::writeStderr(concat(parsed.message, "\n", options.helpText(program)));
      std::exit(2);
  }
  return {};
}

// The token and backup commands need no Authelia configuration: -db, else
// the service's environment variable, else the default beside the working
// directory.
std::string commandDatabasePath(const platform::OptionParser& options) {
  if (options.text("db") != kDefaultDatabasePath) return options.text("db");
  const char* fromEnvironment = std::getenv("QUORVANE_DB_PATH");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return kDefaultDatabasePath;
}

void applyOverrides(config::Config& cfg, const platform::OptionParser& options) {
  if (options.text("db") != kDefaultDatabasePath) cfg.DatabasePath = options.text("db");
  if (!options.text("listen").empty()) cfg.ListenAddr = options.text("listen");
  if (!options.text("log-level").empty()) cfg.LogLevel = options.text("log-level");
}

// Every thread started after this inherits the mask, so the signals reach
// only the sigwait below; a second signal during the shutdown stays pending
// and is never acted on.
sigset_t blockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any secret is read.
  platform::disableCoreDumps();
  platform::raiseDescriptorLimit();
  platform::OptionParser options = commandLine();
  const std::vector<std::string> arguments = parseOrExit(options, argc, argv);
  if (!arguments.empty() && arguments[0] == "token") {
    return auth::runTokenCommand(commandDatabasePath(options),
                                 {arguments.begin() + 1, arguments.end()});
  }
  if (!arguments.empty() && arguments[0] == "backup") {
    return app::runBackupCommand(commandDatabasePath(options),
                                 {arguments.begin() + 1, arguments.end()});
  }

  if (options.flag("version")) {
    platform::writeStdout(concat("Quorvane v", app::version(), " (", app::commit(), ") built ",
                                 app::buildDate(), "\n"));
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit makes a write fail (and the sync report it) rather than
  // end the process.
  std::signal(SIGXFSZ, SIG_IGN);

  auto loaded = config::Load(options.text("config"));
  if (!loaded) platform::fatal(concat("Failed to load configuration: ", loaded.error().message()));
  config::Config cfg = std::move(*loaded);
  applyOverrides(cfg, options);
  for (const auto& warning : cfg.Warnings) platform::log(warning);

  platform::log("Checking/bootstraping...");
  auto bootstrapped = bootstrap::Run(cfg);
  if (!bootstrapped) platform::fatal(concat("Bootstrap failed: ", bootstrapped.error().message()));
  if (options.flag("bootstrap")) {
    platform::log("Bootstrap completed successfully");
    return 0;
  }

  auto db = database::Init(cfg.DatabasePath);
  if (!db) platform::fatal(concat("Failed to initialize database: ", db.error().message()));

  auto application = app::NewApplication(cfg, *db);
  if (!application) {
    platform::fatal(concat("Failed to create application: ", application.error().message()));
  }

  // Changes that never reached the users file (the process ended between a
  // change and its sync) are written out now rather than at the next change.
  if (bootstrapped->usersFileBehind) (*application)->requestSync();
  (*application)->takeStartEntries(std::move(bootstrapped->firstSyncEntries));

  const sigset_t stopSignals = blockStopSignals();
  (*application)->Start();

  int received = 0;
  sigwait(&stopSignals, &received);

  platform::log("Shutting down server...");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (auto ok = (*application)->Shutdown(deadline); !ok) {
    platform::fatal(concat("Server shutdown failed: ", ok.error().message()));
  }
  platform::log("Server stopped");
  (*db)->close();
  return 0;
}
