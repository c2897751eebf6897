/*
 * Exercises Load and the smaller functions it is built from: finding Authelia's configuration and
 * program, and reading worker counts and retention periods. The LoadTest cases run in a temporary
 * working directory that already holds a valid configuration and an executable, and each
 * overwrites a file or sets a variable before calling Load(""), which then has to discover both.
 * Error cases compare the messages closely, so a change of wording in the code shows up here. The
 * plain TEST cases call one function each with tables of inputs.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>
#include <vector>

#include "test_support.hpp"

namespace quorvane::config {
namespace {

using testing::ScopedEnv;
using testing::ScopedWorkingDir;
using testing::TempDir;

// A working directory holding Authelia's configuration and a stand-in program.
class LoadTest : public ::testing::Test {
 protected:
  // PATH points at the directory's own bin, and a null value leaves a variable unset, so these
  // settings of the surrounding environment do not reach the tests.
  LoadTest()
      : cwd_(dir_.path()),
        path_("PATH", (dir_.path() + "/bin").c_str()),
        dbEnv_("QUORVANE_DB_PATH", nullptr),
        listenEnv_("QUORVANE_LISTEN_ADDR", nullptr),
        levelEnv_("QUORVANE_LOG_LEVEL", nullptr) {
    dir_.write("bin/authelia", "#!/bin/sh\n");
    ::chmod((dir_ / "bin/authelia").c_str(), 0755);
    // The smallest configuration the tests build on; those that need another overwrite it before
    // calling Load.
    dir_.write("configuration.yml",
               "session:\n  secret: s3cret\nauthentication_backend:\n  file:\n"
               "    path: /var/lib/authelia/users.yml\n");
  }

  // Has to be declared first: the members below are constructed from its path, and it must be
  // destroyed after them.
  TempDir dir_;
  ScopedWorkingDir cwd_;
  ScopedEnv path_, dbEnv_, listenEnv_, levelEnv_;
};

TEST_F(LoadTest, DefaultsAndTheAutheliaValues) {
  auto cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->DatabasePath, "quorvane.db");
  EXPECT_EQ(cfg->ListenAddr, "127.0.0.1:8080");
  EXPECT_EQ(cfg->LogLevel, "info");
  // The relative candidate comes before the absolute one for the same directory, so the path stays
  // relative.
  EXPECT_EQ(cfg->AutheliaConfigPath, "./configuration.yml");
  EXPECT_EQ(cfg->AutheliaBinaryPath, dir_.path() + "/bin/authelia");
  EXPECT_EQ(cfg->SessionSecret, "s3cret");
  EXPECT_EQ(cfg->UserDatabasePath, "/var/lib/authelia/users.yml");
  EXPECT_FALSE(cfg->WatchEnabled);
  EXPECT_FALSE(cfg->SMTP.Enabled);
}

// Authelia's declarations of extra attributes, read leniently: one it would
// refuse is left out and nothing fails.
TEST_F(LoadTest, ExtraAttributeDeclarations) {
  // The fixture's configuration declares none, which is no error.
  EXPECT_TRUE(Load("")->ExtraAttributes.empty());
  // Three good declarations and three bad ones: float is no accepted type, a list is not a
  // declaration, and maybe is not a boolean. A missing multi_valued reads as false, as for team.
  dir_.write("configuration.yml",
             "session:\n  secret: s\nauthentication_backend:\n  file:\n    path: u.yml\n"
             "    extra_attributes:\n"
             "      team: {value_type: string}\n"
             "      level:\n        value_type: integer\n        multi_valued: false\n"
             "      flags: {value_type: boolean, multi_valued: true}\n"
             "      odd: {value_type: float}\n"
             "      listed: [1]\n"
             "      worse: {value_type: string, multi_valued: maybe}\n");
  auto cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  using Type = ExtraAttributeDeclaration::ValueType;
  std::vector<std::tuple<std::string, Type, bool>> read;
  // Flattened to tuples so that one comparison covers names, types, flags and the order of the
  // file.
  for (const auto& d : cfg->ExtraAttributes) read.emplace_back(d.Name, d.Type, d.MultiValued);
  EXPECT_EQ(read,
            (std::vector<std::tuple<std::string, Type, bool>>{{"team", Type::String, false},
                                                              {"level", Type::Integer, false},
                                                              {"flags", Type::Boolean, true}}));
}

TEST_F(LoadTest, SettingsFileWinsOverEnvironmentAndEmptyValuesKeepIt) {
  ScopedEnv listen("QUORVANE_LISTEN_ADDR", ":9000");
  ScopedEnv db("QUORVANE_DB_PATH", "");  // empty counts as unset
  // A non-empty value here beats the environment, while an empty one falls through to the
  // environment and then to the default. The session block has no effect: the secret still comes
  // from Authelia's configuration.
  dir_.write("config.yml", "listen_addr: 127.0.0.1:7000\nlog_level: ''\nsession: {secret: x}\n");
  auto cfg = Load("");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ListenAddr, "127.0.0.1:7000");
  EXPECT_EQ(cfg->DatabasePath, "quorvane.db");
  EXPECT_EQ(cfg->LogLevel, "info");
  EXPECT_EQ(cfg->SessionSecret, "s3cret");

  // With the file's address empty, the variable set above shows through.
  dir_.write("config.yml", "listen_addr: ''\n");
  EXPECT_EQ(Load("")->ListenAddr, ":9000");
}

TEST_F(LoadTest, BrokenSettingsFileIsIgnoredAsAWhole) {
  // A value of the wrong type, malformed YAML, and a root that is no map. In the first two the
  // good listen_addr is dropped along with the rest, so the default address returns.
  for (const char* broken : {"listen_addr: 127.0.0.1:7000\ndatabase_path: {a: b}\n",
                             "listen_addr: 127.0.0.1:7000\n  bad: [\n", "- a list\n"}) {
    dir_.write("config.yml", broken);
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << broken;
    EXPECT_EQ(cfg->ListenAddr, "127.0.0.1:8080") << broken;
  }
}

TEST_F(LoadTest, SmtpIsEnabledOnlyByAnAddress) {
  // Without an address the other SMTP values are not taken over either. The session block is gone
  // too, which gives an empty secret instead of a failure.
  dir_.write("configuration.yml",
             "notifier:\n  smtp:\n    username: u\n    password: p\n    sender: s@x\n");
  auto off = Load("");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->SMTP.Enabled);
  EXPECT_EQ(off->SMTP.Username, "");
  EXPECT_EQ(off->SessionSecret, "");

  dir_.write(
      "configuration.yml",
      "notifier:\n  smtp:\n    address: smtp://mail:25\n    username: 42\n"
      "    password: p\n    sender: s@x\nauthentication_backend:\n  file:\n    watch: true\n");
  auto on = Load("");
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->SMTP.Enabled);
  EXPECT_EQ(on->SMTP.Address, "smtp://mail:25");
  EXPECT_EQ(on->SMTP.Username, "42");  // any scalar is its literal text
  EXPECT_TRUE(on->WatchEnabled);
}

TEST_F(LoadTest, AutheliaConfigurationOfTheWrongShapeFails) {
  // Each pair is a configuration and a piece of the message it must cause. The first four are
  // valid YAML of the wrong type; the last does not parse, so the text comes from yaml-cpp.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"session:\n  secret: [a]\n", "cannot unmarshal !!seq into string"},
      {"session: text\n", "cannot unmarshal !!str `text`"},
      {"authentication_backend:\n  file:\n    watch: maybe\n",
       "cannot unmarshal !!str `maybe` into bool"},
      {"notifier:\n  smtp:\n    address: {a: 1}\n", "cannot unmarshal !!map into string"},
      {"session: [\n", "yaml-cpp: error at line"},
  };
  for (const auto& [content, fragment] : cases) {
    dir_.write("configuration.yml", content);
    auto cfg = Load("");
    ASSERT_FALSE(cfg) << content;
    const std::string& message = cfg.error().message();
    // A match of rfind at position 0 means the message starts with this text.
    EXPECT_EQ(message.rfind("failed to parse Authelia config: failed to parse YAML: ", 0), 0u)
        << message;
    EXPECT_NE(message.find(fragment), std::string::npos) << message;
  }
}

TEST_F(LoadTest, RealAutheliaConfigurationsLoad) {
  // An explicit path is used as given, although the working directory holds a configuration as
  // well.
  auto multi = Load(QUORVANE_FIXTURES_DIR "/authelia/configuration.multicookie.yml");
  ASSERT_TRUE(multi) << multi.error().message();
  EXPECT_FALSE(multi->SessionSecret.empty());
  EXPECT_TRUE(multi->SMTP.Enabled);
  // Checks the scheme and not the whole address, so the fixture's host may change.
  EXPECT_EQ(multi->SMTP.Address.rfind("smtp://", 0), 0u);
  EXPECT_FALSE(multi->UserDatabasePath.empty());
  EXPECT_FALSE(multi->WatchEnabled);

  auto standalone = Load(QUORVANE_FIXTURES_DIR "/authelia/configuration.standalone.yml");
  ASSERT_TRUE(standalone) << standalone.error().message();
  // A configuration without a session secret still loads; the caller sees an empty one.
  EXPECT_EQ(standalone->SessionSecret, "");
  EXPECT_FALSE(standalone->SMTP.Enabled);
}

TEST_F(LoadTest, DiscoveryAndBinaryErrors) {
  // A missing explicit path is an error at once: the configuration in the working directory is not
  // used instead.
  EXPECT_EQ(Load(dir_ / "nope.yml").error().message(),
            "failed to discover Authelia config: specified config path does not exist: " +
                (dir_ / "nope.yml"));
  ::mkdir((dir_ / "cfgdir").c_str(), 0755);
  // A directory exists, so it passes discovery and fails later, when it is read.
  const std::string dirError = Load(dir_ / "cfgdir").error().message();
  EXPECT_EQ(dirError.rfind("failed to parse Authelia config: failed to read config file: read ", 0),
            0u)
      << dirError;

  // Leaves the fixed places and ./authelia as candidates; the fixture's program lies in bin, which
  // is no longer on the path.
  ScopedEnv noPath("PATH", (dir_ / "empty").c_str());
  struct stat info {};
  for (const char* fixed :
       {"/usr/local/bin/authelia", "/usr/bin/authelia", "/opt/authelia/authelia"}) {
    // An installed Authelia would be found and the error below would not occur, so the test is
    // skipped there.
    if (::stat(fixed, &info) == 0) GTEST_SKIP() << fixed << " exists on this host";
  }
  // The configuration is still found, so the error comes from the search for the program.
  EXPECT_EQ(Load("").error().message(),
            "authelia binary not found: authelia binary not found in PATH or common locations");
}

// One row of the table below: the text of the setting, the machine it is read on, and the count
// expected.
struct HashWorkersCase {
  std::string value;
  std::size_t cores;
  std::uint64_t memoryGiB;
  std::size_t workers;  // 0: an error is expected
};

TEST(HashWorkers, TheValueOrTheCoresCappedByAQuarterOfTheMemory) {
  // Worker counts stay below a quarter of the memory at 64 MiB each: 2 GiB gives 512 MiB, which
  // eight would fill, so seven remain. The cap also holds for a given value (64 on 4 GiB becomes
  // 15), but the cores do not limit one: 3 on two cores stays 3. Signs, spaces, trailing letters,
  // zero and the seven-digit number are refused, while leading zeros are accepted.
  const std::vector<HashWorkersCase> cases = {
      {"", 2, 24, 2},   {"", 16, 24, 16}, {"", 128, 24, 95},  // 95 × 64 MiB < 6 GiB
      {"", 8, 2, 7},    {"", 8, 1, 3},    {"", 4, 0, 1},      // never less than one
      {"3", 2, 24, 3},  {"64", 2, 4, 15}, {"000004", 2, 24, 4}, {"0", 2, 24, 0},
      {"-1", 2, 24, 0}, {"2x", 2, 24, 0}, {" 2", 2, 24, 0},     {"9999999", 2, 24, 0},
  };
  for (const auto& c : cases) {
    // Shifting by 30 turns GiB into the bytes the function takes.
    auto workers = hashWorkers(c.value, c.cores, c.memoryGiB << 30);
    // Zero can mark an error because a successful result is at least one.
    if (c.workers == 0) {
      ASSERT_FALSE(workers) << c.value;
      EXPECT_EQ(workers.error().message(),
                "invalid QUORVANE_HASH_WORKERS \"" + c.value + "\": not a whole number from 1");
      continue;
    }
    ASSERT_TRUE(workers) << c.value << ": " << workers.error().message();
    EXPECT_EQ(*workers, c.workers) << c.value << " " << c.cores << " " << c.memoryGiB;
  }
}

TEST(RetentionDays, AWholeNumberOfDaysOrKeepEverything) {
  // Here 0 is a valid answer that keeps every row, so -1 marks the errors. The largest value
  // accepted is 999999; 1000000 is refused, as are signs, units, spaces and fractions.
  const struct {
    std::string value;
    std::int64_t days;  // -1: an error is expected
  } cases[] = {{"", 0},    {"0", 0},   {"400", 400}, {"000030", 30},  {"999999", 999999},
               {"-1", -1}, {"1d", -1}, {" 7", -1},   {"1000000", -1}, {"3.5", -1}};
  for (const auto& c : cases) {
    // The variable's name is passed in to appear in the message, which lets one function serve
    // both retention settings.
    auto days = retentionDays("QUORVANE_AUDIT_RETENTION_DAYS", c.value);
    if (c.days < 0) {
      ASSERT_FALSE(days) << c.value;
      EXPECT_EQ(days.error().message(), "invalid QUORVANE_AUDIT_RETENTION_DAYS \"" + c.value +
                                            "\": not a whole number of days (0 keeps every row)");
      continue;
    }
    ASSERT_TRUE(days) << c.value;
    EXPECT_EQ(*days, c.days) << c.value;
  }
}

TEST_F(LoadTest, RetentionComesFromTheEnvironmentAndKeepsEverythingByDefault) {
  {
    // Scoped so that each Load sees just the variables set in its own block.
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->AuditRetentionDays, 0);
    EXPECT_EQ(cfg->SyncLogRetentionDays, 0);
  }
  {
    // Different numbers, so that a mix-up of the two settings would show.
    ScopedEnv audit("QUORVANE_AUDIT_RETENTION_DAYS", "400");
    ScopedEnv syncLogs("QUORVANE_SYNC_LOG_RETENTION_DAYS", "90");
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->AuditRetentionDays, 400);
    EXPECT_EQ(cfg->SyncLogRetentionDays, 90);
  }
  // One bad retention value fails the whole load, and the message names the variable at fault.
  ScopedEnv syncLogs("QUORVANE_SYNC_LOG_RETENTION_DAYS", "forever");
  EXPECT_EQ(Load("").error().message(),
            "invalid QUORVANE_SYNC_LOG_RETENTION_DAYS \"forever\": not a whole number of days (0 "
            "keeps every row)");
}

TEST_F(LoadTest, HashWorkersComeFromTheEnvironment) {
  {
    // A small count, which the memory cap of hashWorkers lets through from 1 GiB on.
    ScopedEnv workers("QUORVANE_HASH_WORKERS", "3");
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->HashWorkers, 3U);
  }
  // A bad value stops Load with the message of hashWorkers; it does not fall back to the cores.
  ScopedEnv workers("QUORVANE_HASH_WORKERS", "many");
  EXPECT_EQ(Load("").error().message(),
            "invalid QUORVANE_HASH_WORKERS \"many\": not a whole number from 1");
}

TEST_F(LoadTest, TrustedProxiesComeFromTheEnvironmentAndAreNoneByDefault) {
  {
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE(cfg->TrustedProxies.empty());
  }
  {
    // Entries may be separated by a comma, by spaces or by both, and IPv4, IPv6 and ranges may be
    // mixed.
    ScopedEnv proxies("QUORVANE_TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8 ::1");
    auto cfg = Load("");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->TrustedProxies.size(), 3U);
  }
  // An IPv4 prefix has at most 32 bits. The message quotes the whole setting first and then the
  // entry that failed, and the good first entry does not rescue the load.
  ScopedEnv proxies("QUORVANE_TRUSTED_PROXIES", "127.0.0.1,10.0.0.0/33");
  EXPECT_EQ(Load("").error().message(),
            "invalid QUORVANE_TRUSTED_PROXIES \"127.0.0.1,10.0.0.0/33\": \"10.0.0.0/33\" is not "
            "an IP address or CIDR range");
}

TEST(ConfigCandidates, FixedPlacesThenWorkingDirectoryAndItsParent) {
  // The order is the search order, so a configuration in a system directory comes before one in
  // the working directory.
  EXPECT_EQ(configCandidates("/srv/app"),
            (std::vector<std::string>{"/opt/authelia/configuration.yml",
                                      "/etc/authelia/configuration.yml",
                                      "/config/configuration.yml", "./configuration.yml",
                                      "/srv/app/configuration.yml", "/srv/configuration.yml"}));
  // The root is its own parent, and no double slash appears.
  EXPECT_EQ(configCandidates("/").back(), "/configuration.yml");
  // With no working directory known, the name stays relative.
  EXPECT_EQ(configCandidates("").back(), "configuration.yml");
}

TEST(ConfigDiscovery, ParentOfTheWorkingDirectoryIsSearched) {
  TempDir dir;
  dir.write("configuration.yml", "");
  // Creates the subdirectory without a configuration in it, so that the search has to go on to the
  // parent.
  dir.write("app/.keep", "");
  ScopedWorkingDir cwd(dir / "app");
  EXPECT_EQ(*discoverAutheliaConfig(""), dir.path() + "/configuration.yml");
}

TEST(BinaryCandidates, PathElementsInOrderWithEmptyOnesRelative) {
  // The empty element between the two colons stands for the current directory and gives a bare
  // name. The fixed places come before those from PATH.
  EXPECT_EQ(binaryCandidates("/a::/b"),
            (std::vector<std::string>{"/usr/local/bin/authelia", "/usr/bin/authelia",
                                      "/opt/authelia/authelia", "./authelia", "/a/authelia",
                                      "authelia", "/b/authelia"}));
  // An empty PATH adds nothing, unlike an empty element within one: the four fixed candidates
  // remain.
  EXPECT_EQ(binaryCandidates("").size(), 4u);
}

TEST(FindBinary, SkipsCandidatesWithoutExecuteBits) {
  TempDir dir;
  // First on the path but without an execute bit, so the search must pass over it.
  dir.write("a/authelia", "");
  ::chmod((dir / "a/authelia").c_str(), 0644);
  dir.write("b/authelia", "");
  ::chmod((dir / "b/authelia").c_str(), 0010);  // any execute bit qualifies
  // The / binds tighter than +, so this reads as <dir>/a:<dir>/b.
  ScopedEnv path("PATH", (dir / "a:" + dir.path() + "/b").c_str());
  EXPECT_EQ(*findAutheliaBinary(), dir / "b/authelia");
}

TEST(GetEnv, EmptyCountsAsUnset) {
  ScopedEnv unset("QUORVANE_TEST_VALUE", nullptr);
  EXPECT_EQ(getEnv("QUORVANE_TEST_VALUE", "d"), "d");
  // Each guard replaces the value the one before it set, so the three states are tested in turn:
  // unset, empty, set.
  ScopedEnv empty("QUORVANE_TEST_VALUE", "");
  EXPECT_EQ(getEnv("QUORVANE_TEST_VALUE", "d"), "d");
  ScopedEnv set("QUORVANE_TEST_VALUE", "v");
  EXPECT_EQ(getEnv("QUORVANE_TEST_VALUE", "d"), "v");
}

}  // namespace
}  // namespace quorvane::config
