/*
 * Follows the session secret from its sources into Config: the value itself, a file named by an
 * environment variable, or a template action in the configuration. The fixture clears both
 * variables involved, and load() writes a configuration around the given session lines before
 * calling Load. Besides the value, the tests check its origin, the problem text when there is
 * none, and the warnings. The later tests cover the template filter on its own and the settings
 * source that reads the configuration again after a change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.hpp"
#include "config/config_template.hpp"
#include "config/users_file_settings.hpp"
#include "test_support.hpp"

namespace quorvane::config {
namespace {

using testing::ScopedEnv;
using testing::ScopedWorkingDir;
using testing::TempDir;

// The three ways Authelia takes its session secret, and what the service
// makes of each.
class SessionSecret : public ::testing::Test {
 protected:
  // Load also looks for Authelia's program, so an executable has to be on the path although these
  // tests never run it.
  SessionSecret()
      : cwd_(dir_.path()),
        path_("PATH", (dir_.path() + "/bin").c_str()),
        secretFile_("AUTHELIA_SESSION_SECRET_FILE", nullptr),
        filters_("X_AUTHELIA_CONFIG_FILTERS", nullptr) {
    dir_.write("bin/authelia", "#!/bin/sh\n");
    ::chmod((dir_ / "bin/authelia").c_str(), 0755);
  }

  // Takes the lines below session:, indented and ending in a newline, and replaces the
  // configuration, so one test can load several. A failed load is recorded and yields an empty
  // Config, so the caller's checks still run.
  Config load(const std::string& session) {
    dir_.write("configuration.yml",
               "session:\n" + session + "authentication_backend:\n  file:\n    path: u.yml\n");
    auto cfg = Load("");
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : Config{};
  }

  // Declared first because the guards below are constructed from its path.
  TempDir dir_;
  ScopedWorkingDir cwd_;
  ScopedEnv path_, secretFile_, filters_;
};

TEST_F(SessionSecret, FromTheConfiguration) {
  const Config cfg = load("  secret: s3cret\n");
  EXPECT_EQ(cfg.SessionSecret, "s3cret");
  EXPECT_EQ(cfg.SessionSecretOrigin, kSecretFromConfig);
  EXPECT_EQ(cfg.SessionSecretProblem, "");
}

TEST_F(SessionSecret, FromTheFileTheEnvironmentNames) {
  dir_.write("secret", "from-file\n\n");
  ScopedEnv file("AUTHELIA_SESSION_SECRET_FILE", (dir_ / "secret").c_str());
  // The session block has a name but no secret, which leaves the file as the source.
  const Config cfg = load("  name: authelia_session\n");
  EXPECT_EQ(cfg.SessionSecret, "from-file");  // trailing newlines removed, as Authelia does
  EXPECT_EQ(cfg.SessionSecretOrigin, kSecretFromFile);

  // Replaces the variable set above. A missing file does not fail the load: the secret is empty
  // and the problem says why.
  ScopedEnv missing("AUTHELIA_SESSION_SECRET_FILE", (dir_ / "nope").c_str());
  const Config none = load("  name: authelia_session\n");
  EXPECT_EQ(none.SessionSecret, "");
  EXPECT_EQ(none.SessionSecretProblem,
            "AUTHELIA_SESSION_SECRET_FILE: open " + dir_ / "nope" + ": no such file or directory");
}

TEST_F(SessionSecret, BothSetKeepsTheConfigurationsAndWarns) {
  dir_.write("secret", "from-file");
  ScopedEnv file("AUTHELIA_SESSION_SECRET_FILE", (dir_ / "secret").c_str());
  const Config cfg = load("  secret: s3cret\n");
  EXPECT_EQ(cfg.SessionSecret, "s3cret");
  // The conflict is reported as a warning; the value from the configuration stays in use.
  ASSERT_EQ(cfg.Warnings.size(), 1u);
  EXPECT_NE(cfg.Warnings[0].find("which Authelia refuses"), std::string::npos);
}

TEST_F(SessionSecret, FromATemplateOnlyWithTheFilter) {
  dir_.write("secret", "templated\n");
  const std::string session = "  secret: '{{ secret \"" + dir_ / "secret" + "\" }}'\n";
  // With the filter off, the action is ordinary text and becomes the secret as it stands.
  EXPECT_EQ(load(session).SessionSecret, "{{ secret \"" + dir_ / "secret" + "\" }}");

  // Filter names are separated by commas and matched without regard to case.
  ScopedEnv filters("X_AUTHELIA_CONFIG_FILTERS", "expand-env,Template");
  const Config cfg = load(session);
  EXPECT_EQ(cfg.SessionSecret, "templated");
  // The origin stays the configuration, although the action read the value from a file.
  EXPECT_EQ(cfg.SessionSecretOrigin, kSecretFromConfig);

  // A secret file this account may not read: no secret, and why.
  const Config unread = load("  secret: '{{ secret \"" + dir_ / "gone" + "\" }}'\n");
  EXPECT_EQ(unread.SessionSecret, "");
  EXPECT_EQ(unread.SessionSecretProblem,
            "session.secret comes from a template action the service could not evaluate");
  // The problem text speaks of the secret alone; the cause, a file that cannot be opened, is in
  // the warning.
  ASSERT_EQ(unread.Warnings.size(), 1u);
  EXPECT_EQ(unread.Warnings[0], "Authelia's configuration: template: error calling secret: open " +
                                    dir_ / "gone" + ": no such file or directory");
}

TEST(TemplateFilter, EnabledByName) {
  EXPECT_TRUE(templateFilterEnabled("template"));
  EXPECT_TRUE(templateFilterEnabled("expand-env,TEMPLATE"));
  // No variable means no filter; below, a name has to match whole, and spaces are not trimmed.
  EXPECT_FALSE(templateFilterEnabled(""));
  EXPECT_FALSE(templateFilterEnabled("expand-env"));
  EXPECT_FALSE(templateFilterEnabled(" template"));  // Authelia refuses that name
}

TEST(TemplateFilter, ActionsAsTextTemplateRunsThem) {
  TempDir dir;
  dir.write("key", "line1\nline2\n");
  dir.write("plain", "s\n");
  ScopedEnv env("QUORVANE_TEMPLATE_TEST", "value");
  const std::string key = dir / "key";
  const std::string plain = dir / "plain";
  // For one line, mindent does nothing here and msquote adds quotes; for several, mindent starts a
  // block and msquote leaves it alone. secret drops the final newline but fileContent keeps it,
  // which is why the nindent case ends in an indented empty line. A dash inside the braces removes
  // the white space next to it. Actions that cannot be evaluated leave a fixed marker in the text.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"no actions {here}", "no actions {here}"},
      {"a: '{{ secret \"" + plain + "\" }}'", "a: 's'"},
      {"a: {{ secret \"" + plain + "\" | squote }}", "a: 's'"},
      {"a: {{ secret \"" + plain + "\" | msquote }}", "a: 's'"},
      {"k: {{ secret \"" + key + "\" | mindent 4 \"|\" | msquote }}", "k: |\n    line1\n    line2"},
      {"k: |\n{{- fileContent \"" + key + "\" | nindent 2 }}", "k: |\n  line1\n  line2\n  "},
      {"e: {{ env \"QUORVANE_TEMPLATE_TEST\" }}", "e: value"},
      {"e: {{ env \"AUTHELIA_SESSION_SECRET_FILE\" }}", "e: "},
      {"a {{- /* a comment */ -}} b", "ab"},
      {"u: {{ uuidv4 }}", "u: QUORVANE-UNEVALUATED-TEMPLATE-ACTION"},
      {"v: {{ .Values.x }}", "v: QUORVANE-UNEVALUATED-TEMPLATE-ACTION"},
  };
  for (const auto& c : cases) {
    auto out = applyTemplateFilter(c.in);
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(out->text, c.out) << c.in;
  }
  // The same function fails twice but is listed once.
  auto unknown = applyTemplateFilter("{{ uuidv4 }} {{ uuidv4 }}");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->unevaluated,
            std::vector<std::string>{"template: function \"uuidv4\" is not evaluated here"});
  // An action that never closes fails the whole text, unlike an unknown function, which leaves a
  // marker.
  EXPECT_EQ(applyTemplateFilter("a: {{ secret").error().message(), "template: unclosed action");
}

TEST(UsersFileSettings, ReadAgainWhenTheFileChanges) {
  TempDir dir;
  ScopedEnv filters("X_AUTHELIA_CONFIG_FILTERS", nullptr);
  const std::string path =
      dir.write("configuration.yml", "authentication_backend:\n  file:\n    path: u.yml\n");
  auto initial = readUsersFileSettings(path);
  ASSERT_TRUE(initial);
  UsersFileSettingsSource source(path, *initial);
  const auto first = source.current();
  // Equality here means the same settings object, not merely equal contents.
  EXPECT_EQ(source.current(), first);  // unchanged: the same settings, no read

  dir.write("configuration.yml",
            "authentication_backend:\n  file:\n    path: u.yml\n    search:\n      email: true\n"
            "    extra_attributes:\n      level:\n        value_type: integer\n");
  const auto second = source.current();
  EXPECT_TRUE(second->Search.Email);
  ASSERT_EQ(second->ExtraAttributes.size(), 1u);
  // The old settings remain readable after the change, and the description joins its parts with
  // semicolons.
  EXPECT_EQ(UsersFileSettingsSource::describeChange(*first, *second),
            "search.email false → true; extra attribute \"level\" added (integer)");

  dir.write("configuration.yml", "authentication_backend: [broken\n");
  EXPECT_EQ(source.current(), second);  // a file that cannot be read keeps the last settings
}

}  // namespace
}  // namespace quorvane::config
