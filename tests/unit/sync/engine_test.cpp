#include "sync/engine.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "authelia/attributes_json.hpp"
#include "authelia/users_file.hpp"
#include "bootstrap/bootstrap.hpp"
#include "database/database.hpp"
#include "database/group_list.hpp"
#include "sync/engine_fixture.hpp"
#include "test_support.hpp"

namespace quorvane::sync {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

// Lowers the file size limit for one scope, with SIGXFSZ ignored: a write
// past the limit then fails with EFBIG, as one on a full disk fails.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lowered{bytes, previous_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

// What the full writer makes of the table as it is now.
std::string fullWriteOf(database::Handle& db) {
  std::vector<authelia::UserEntry> users;
  auto query = db.query(
      "SELECT username, displayname, password_hash, email, groups, disabled, attributes "
      "FROM users");
  EXPECT_TRUE(query);
  while (query && *query->next()) {
    const auto row = query->row();
    authelia::UserEntry user{row.text(0),
                             row.text(1),
                             row.text(2),
                             row.text(3),
                             database::readGroupList(row.text(4)),
                             row.integer(5) != 0,
                             {}};
    if (!row.text(6).empty()) {
      auto attributes = authelia::attributesFromJson(row.text(6));
      EXPECT_TRUE(attributes);
      if (attributes) user.attributes = std::move(*attributes);
    }
    users.push_back(std::move(user));
  }
  return authelia::writeUsersFile(users);
}

TEST_F(EngineTest, WritesTheUsersFileAndASyncRowWithWatch) {
  addUser("bob", "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA", "[\"admins\",\"dev\"]", 1);
  Engine engine(db_, usersPath_, true);
  EXPECT_EQ(syncPrinting(engine), "✓ Generated YAML with 1 users at " + usersPath_ + "\n");
  EXPECT_EQ(testing::readAll(usersPath_),
            "users:\n    bob:\n        displayname: Name bob\n"
            "        password: $argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA\n"
            "        email: bob@example.org\n        groups:\n            - admins\n"
            "            - dev\n        disabled: true\n");
  EXPECT_EQ(rows("SELECT operation || '|' || username || '|' || success || '|' || error FROM "
                 "sync_logs WHERE operation IN ('SYNC', 'RESTART')"),
            std::vector<std::string>{"SYNC||1|"});
  const auto stamp = rows("SELECT timestamp FROM sync_logs WHERE operation = 'SYNC'").at(0);
  EXPECT_EQ(stamp.size() >= 20, true) << stamp;
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));
}

TEST_F(EngineTest, EachSyncRecordsTheUsersAutheliaWouldRefuse) {
  addUser("bob");
  Engine engine(db_, usersPath_, true);
  std::size_t audits = 0;
  std::vector<RefusedUser> found;
  for (int i = 0; i < 150; ++i) found.push_back({"u" + std::to_string(i), "a reason"});
  engine.setUsersFileAudit([&]() -> platform::Result<std::vector<RefusedUser>> {
    ++audits;
    return found;
  });
  syncPrinting(engine);
  EXPECT_EQ(audits, 1u);
  auto status = engine.status();
  ASSERT_TRUE(status && status->lastAttempt);
  EXPECT_TRUE(status->lastAttempt->success);
  EXPECT_EQ(status->lastAttempt->refusedCount, 150u);
  ASSERT_EQ(status->lastAttempt->refused.size(), SyncAttempt::kRefusedKept);
  EXPECT_EQ(status->lastAttempt->refused.front(), (RefusedUser{"u0", "a reason"}));

  // An audit that fails reports nothing: the sync itself succeeded.
  engine.setUsersFileAudit(
      []() -> platform::Result<std::vector<RefusedUser>> { return platform::Error("no table"); });
  syncPrinting(engine);
  status = engine.status();
  ASSERT_TRUE(status && status->lastAttempt);
  EXPECT_TRUE(status->lastAttempt->success);
  EXPECT_EQ(status->lastAttempt->refusedCount, 0u);
}

TEST_F(EngineTest, TheOldFilesModeIsKept) {
  addUser("a");
  dir_.write("users.yml", "users: {}\n# old\n");
  ::chmod(usersPath_.c_str(), 0600);
  Engine engine(db_, usersPath_, true);
  EXPECT_EQ(syncPrinting(engine), "✓ Generated YAML with 1 users at " + usersPath_ + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(usersPath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Authelia does not start with a users file without users: an empty table
// (reachable only by editing the database by hand) leaves the old file.
TEST_F(EngineTest, AnEmptyTableWritesNothingAndRecordsTheRefusal) {
  dir_.write("users.yml", "users:\n    old: {}\n");
  Engine engine(db_, usersPath_, false);
  EXPECT_EQ(syncPrinting(engine),
            "YAML generation failed: refusing to write a users file without users\n");
  EXPECT_EQ(testing::readAll(usersPath_), "users:\n    old: {}\n");
  EXPECT_EQ(rows("SELECT success || '|' || error FROM sync_logs WHERE operation = 'SYNC'"),
            std::vector<std::string>{"0|refusing to write a users file without users"});
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));  // no reload either
}

TEST_F(EngineTest, ANewUsersFileIs0644LessTheUmask) {
  addUser("a");
  const mode_t oldMask = ::umask(027);
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  ::umask(oldMask);
  struct stat info {};
  ASSERT_EQ(::stat(usersPath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST_F(EngineTest, ReloadsWithSystemctlThenPkillWithoutWatch) {
  addUser("a");
  Engine engine(db_, usersPath_, false);
  std::string printed = syncPrinting(engine);
  EXPECT_NE(printed.find("✓ Authelia service restarted via systemctl\n"), std::string::npos);
  EXPECT_EQ(testing::readAll(dir_ / "calls"), dir_ / "bin/systemctl restart authelia\n");

  testing::ScopedEnv failing("STANDIN_SYSTEMCTL_EXIT", "4");
  printed = syncPrinting(engine);
  EXPECT_NE(printed.find("Systemctl restart failed: exit status 4, output: \n"
                         "⚠ Systemctl failed, trying fallback restart methods\n"
                         "✓ Sent SIGHUP to authelia processes\n"),
            std::string::npos)
      << printed;

  testing::ScopedEnv pkillFails("STANDIN_PKILL_EXIT", "1");
  printed = syncPrinting(engine);
  EXPECT_NE(printed.find("⚠ Could not restart Authelia. Manual restart may be required.\n"
                         "  Ensure Authelia is configured with watch: true for automatic reloads.\n"
                         "Authelia restart failed: failed to restart authelia via any method\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(rows("SELECT operation || success || error FROM sync_logs WHERE operation IN ('SYNC', "
                 "'RESTART') ORDER BY id"),
            (std::vector<std::string>{"SYNC1", "RESTART1", "SYNC1", "RESTART1", "SYNC1",
                                      "RESTART0failed to restart authelia via any method"}));
}

TEST_F(EngineTest, WriteFailureKeepsTheOldFileAndRecordsTheError) {
  addUser("a");
  dir_.write("users.yml", "users: {}\n");
  Engine engine(db_, usersPath_, false);
  {
    // Past the limit a write fails as on a full disk, even for root.
    ScopedFileSizeLimit limit(64);
    const auto generated = engine.generateYAML();
    ASSERT_FALSE(generated);
    EXPECT_TRUE(std::regex_match(generated.error().message(),
                                 std::regex("failed to write temporary YAML file: write " +
                                            usersPath_ + R"(\.tmp\.[0-9a-f]{16}: file too large)")))
        << generated.error().message();
  }
  // The half-written file, with its digests, is gone.
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
  EXPECT_EQ(testing::readAll(usersPath_), "users: {}\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "calls"));  // no reload after a failed generation

  syncPrinting(engine);  // the next sync after the fault clears succeeds
  EXPECT_NE(testing::readAll(usersPath_).find("    a:\n"), std::string::npos);
}

// A kill between creating the temporary file and renaming it leaves it, with
// every digest in it: the next start removes it, and only such files.
TEST_F(EngineTest, TheStartRemovesTemporaryFilesAKillLeft) {
  dir_.write("users.yml", "users: {}\n");
  dir_.write("users.yml.tmp.0123456789abcdef", "users:\n    half");
  dir_.write("users.yml.tmp.other", "kept");
  dir_.write("users.yml.tmp", "kept");
  dir_.write("other.yml.tmp.0123456789abcdef", "kept");
  std::filesystem::create_directory(dir_ / "users.yml.tmp.fedcba9876543210");
  const std::string target = dir_.write("target", "kept");
  ASSERT_EQ(::symlink(target.c_str(), (dir_ / "users.yml.tmp.00112233445566aa").c_str()), 0);
  auto engine = NewEngine(db_, usersPath_, true);
  ::testing::internal::CaptureStdout();
  engine->Start();
  engine->Stop();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  auto left = temporaryFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"users.yml.tmp", "users.yml.tmp.fedcba9876543210",
                                            "users.yml.tmp.other"}));
  EXPECT_EQ(testing::readAll(target), "kept");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "other.yml.tmp.0123456789abcdef"));
  EXPECT_NE(printed.find("⚠ Removed users.yml.tmp.0123456789abcdef, a temporary users file"),
            std::string::npos)
      << printed;
}

TEST_F(EngineTest, DirectoryAtThePathFailsTheRenameAndRemovesTheTemporaryFile) {
  addUser("a");
  std::filesystem::create_directory(usersPath_);
  Engine engine(db_, usersPath_, true);
  const std::string printed = syncPrinting(engine);
  EXPECT_TRUE(std::regex_match(
      printed,
      std::regex("YAML generation failed: failed to rename temporary "
                 "file: rename " +
                 usersPath_ + R"(\.tmp\.[0-9a-f]{16} )" + usersPath_ + ": is a directory\n")))
      << printed;
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

// Whoever may write the users file's directory could plant a link or a FIFO
// at the temporary file's old fixed name: a sync neither follows nor waits on
// it, and leaves it and its target as they are.
TEST_F(EngineTest, WhatIsPlantedAtTheOldTemporaryNameIsLeftAlone) {
  addUser("alice");
  const std::string target = dir_.write("private", "root's own\n");
  ::chmod(target.c_str(), 0600);
  const std::string planted = usersPath_ + ".tmp";
  Engine engine(db_, usersPath_, true);

  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  EXPECT_EQ(syncPrinting(engine), "✓ Generated YAML with 1 users at " + usersPath_ + "\n");
  EXPECT_EQ(testing::readAll(target), "root's own\n");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(std::filesystem::read_symlink(planted), target);
  ASSERT_EQ(::unlink(planted.c_str()), 0);

  ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
  addUser("bob");
  EXPECT_EQ(syncPrinting(engine), "✓ Generated YAML with 2 users at " + usersPath_ + "\n");
  EXPECT_TRUE(std::filesystem::is_fifo(planted));
  EXPECT_NE(testing::readAll(usersPath_).find("    bob:\n"), std::string::npos);
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{"users.yml.tmp"});
}

TEST_F(EngineTest, TakesOverPasswordsChangedInTheFile) {
  addUser("alice", "$placeholder$");
  addUser("bob", "$bob$");
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  std::string file = testing::readAll(usersPath_);
  file.replace(file.find("$placeholder$"), 13, "$chosen-in-portal$");
  dir_.write("users.yml", file);
  addUser("carol");
  syncPrinting(engine);
  EXPECT_EQ(rows("SELECT password_hash FROM users ORDER BY username"),
            (std::vector<std::string>{"$chosen-in-portal$", "$bob$", "$argon2id$d"}));
  EXPECT_NE(testing::readAll(usersPath_).find("password: $chosen-in-portal$\n"), std::string::npos);
  EXPECT_EQ(rows("SELECT username FROM sync_logs WHERE operation = 'UPDATE'").front(), "alice");
}

// A sync copies the entries of unchanged users from the last file it wrote;
// whatever happened in between, the file is byte for byte what the writer
// makes of the whole table: after changes of every field, deletes, renames,
// new users, a password chosen in Authelia's portal and hand edits.
TEST_F(EngineTest, EverySyncWritesWhatTheFullWriterMakesOfTheTable) {
  for (int i = 0; i < 40; ++i) {
    addUser("user" + std::to_string(i), "$argon2id$d" + std::to_string(i), "[\"staff\",\"dev\"]");
  }
  Engine engine(db_, usersPath_, true);
  const auto syncAndCompare = [&](const std::string& step) {
    syncPrinting(engine);
    EXPECT_EQ(testing::readAll(usersPath_), fullWriteOf(*db_)) << step;
  };
  syncAndCompare("first sync");
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"display name", "UPDATE users SET displayname = 'Zoë: \"x\"' WHERE username = 'user3'"},
      {"email", "UPDATE users SET email = '' WHERE username = 'user4'"},
      {"password", "UPDATE users SET password_hash = '$argon2id$new' WHERE username = 'user5'"},
      {"groups", "UPDATE users SET groups = '[\"a\",\"b\",\"c\"]' WHERE username = 'user6'"},
      {"no groups", "UPDATE users SET groups = '[]' WHERE username = 'user7'"},
      {"disabled", "UPDATE users SET disabled = 1 WHERE username = 'user8'"},
      {"delete", "DELETE FROM users WHERE username = 'user9'"},
      {"rename", "UPDATE users SET username = 'a renamed: user' WHERE username = 'user10'"},
      {"rename to a name taken before",
       "UPDATE users SET username = 'user9' WHERE username = 'user11'"},
      {"several at once",
       "UPDATE users SET displayname = displayname || '!' WHERE username IN ('user1', 'user20')"},
      {"nothing", "SELECT 1"},
  };
  for (const auto& [step, sql] : changes) {
    ASSERT_TRUE(db_->exec(sql)) << step;
    syncAndCompare(step);
  }
  addUser("new-user");
  syncAndCompare("a new user");

  // Authelia's portal writes a new digest, a hand edit changes another
  // user's display name and adds a comment: the digest is taken over, the
  // rest of the file is the table's again.
  std::string file = testing::readAll(usersPath_);
  file.replace(file.find("$argon2id$d12\n"), 14, "$argon2id$portal\n");
  file.replace(file.find("Name user13"), 11, "Edited by hand");
  dir_.write("users.yml", "# edited\n" + file);
  syncAndCompare("after Authelia's and a hand's edits");
  EXPECT_NE(testing::readAll(usersPath_).find("password: $argon2id$portal\n"), std::string::npos);
  EXPECT_NE(testing::readAll(usersPath_).find("displayname: Name user13\n"), std::string::npos);
  addUser("after-the-edit");
  syncAndCompare("the next sync");
}

// The file as this engine wrote it holds nothing of Authelia's: a user deleted
// and created again since keeps the new digest, not the one still in the file.
// Attributes edited in the file by hand are taken over like portal
// passwords; attributes we wrote ourselves never go back over newer ones set
// in the table, even when the same entry's password changed in the portal.
TEST_F(EngineTest, TakesOverAttributesChangedInTheFileOnly) {
  const auto setAttributes = [&](const std::string& name, const std::string& json) {
    ASSERT_TRUE(db_->exec("UPDATE users SET attributes = ? WHERE username = ?", {json, name}));
  };
  for (const char* name : {"edited", "portal", "removed", "added"}) addUser(name, "$d$");
  setAttributes("edited", R"({"locale":"en"})");
  setAttributes("portal", R"({"locale":"en"})");
  setAttributes("removed", R"({"locale":"en"})");
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);

  // Through the API since the last sync: newer than what the file holds.
  setAttributes("portal", R"({"locale":"de"})");
  setAttributes("added", R"({"nickname":"new"})");
  // By hand, and in the portal, in the file.
  std::string file = testing::readAll(usersPath_);
  const auto entry = [&](const std::string& name) { return file.find("    " + name + ":\n"); };
  file.replace(file.find("locale: en", entry("edited")), 10, "locale: fr");
  file.replace(file.find("$d$", entry("portal")), 3, "$chosen$");
  const auto removed = file.find("        locale: en\n", entry("removed"));
  file.erase(removed, std::string("        locale: en\n").size());
  dir_.write("users.yml", file);

  syncPrinting(engine);
  EXPECT_EQ(
      rows("SELECT username || '|' || password_hash || '|' || attributes FROM users "
           "ORDER BY username"),
      (std::vector<std::string>{R"(added|$d$|{"nickname":"new"})", R"(edited|$d$|{"locale":"fr"})",
                                R"(portal|$chosen$|{"locale":"de"})", "removed|$d$|"}));
  const std::string written = testing::readAll(usersPath_);
  EXPECT_NE(written.find("locale: fr\n"), std::string::npos);
  EXPECT_NE(written.find("locale: de\n"), std::string::npos);
  EXPECT_NE(written.find("nickname: new\n"), std::string::npos);
  EXPECT_EQ(written.find("locale: en\n"), std::string::npos);
}

TEST_F(EngineTest, OwnUnchangedFileGivesNoPasswordsBack) {
  addUser("bob", "$first-placeholder$");
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE username = 'bob'"));
  addUser("bob", "$second-placeholder$");
  syncPrinting(engine);
  EXPECT_EQ(rows("SELECT password_hash FROM users"),
            std::vector<std::string>{"$second-placeholder$"});
  EXPECT_NE(testing::readAll(usersPath_).find("password: $second-placeholder$\n"),
            std::string::npos);

  // Changed behind the engine's back, the file is read again.
  std::string file = testing::readAll(usersPath_);
  file.replace(file.find("$second-placeholder$"), 20, "$chosen-in-portal$");
  dir_.write("users.yml", file);
  syncPrinting(engine);
  EXPECT_EQ(rows("SELECT password_hash FROM users"),
            std::vector<std::string>{"$chosen-in-portal$"});
}

// The state of the file about to be renamed is committed first: while
// another program holds the write lock beyond the busy timeout, a sync with
// a new state to save fails and leaves the old file in place (and is tried
// again like any failed sync); one that writes the same file as last time
// has nothing to save and goes on. A sync with no password to take over
// needs no lock otherwise: it only reads the table.
TEST_F(EngineTest, ALockedDatabaseFailsOnlyASyncWithANewStateToSave) {
  addUser("alice");
  addUser("bob");
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  const std::string before = testing::readAll(usersPath_);
  addUser("carol");

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "q.db").c_str(), &other), SQLITE_OK);
  const auto lock = [other] {
    return sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  };
  const auto unlock = [other] { sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr); };
  ASSERT_EQ(lock(), SQLITE_OK);
  auto generated = engine.generateYAML();
  unlock();
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "failed to save the users file state: database is locked");
  EXPECT_EQ(testing::readAll(usersPath_), before);
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});

  EXPECT_EQ(syncPrinting(engine), "✓ Generated YAML with 3 users at " + usersPath_ + "\n");
  const std::string withCarol = testing::readAll(usersPath_);
  ASSERT_EQ(lock(), SQLITE_OK);
  generated = engine.generateYAML();
  unlock();
  sqlite3_close(other);
  EXPECT_TRUE(generated) << generated.error().message();
  EXPECT_EQ(testing::readAll(usersPath_), withCarol);
}

TEST_F(EngineTest, UnreadableCurrentFileIsLeftAsItIs) {
  addUser("alice");
  dir_.write("users.yml", "users:\n  alice: [\n");
  Engine engine(db_, usersPath_, true);
  const std::string printed = syncPrinting(engine);
  EXPECT_EQ(printed.rfind("YAML generation failed: failed to read current users file: ", 0), 0u)
      << printed;
  EXPECT_EQ(testing::readAll(usersPath_), "users:\n  alice: [\n");
  EXPECT_EQ(rows("SELECT success FROM sync_logs WHERE operation = 'SYNC'"),
            std::vector<std::string>{"0"});
}

// A link planted at the users file's path must not make the sync read (and
// echo) another file, and a FIFO there must not hang it: the sync fails, like
// one that cannot read the file, and the next one after the fault succeeds.
TEST_F(EngineTest, ALinkOrFifoAtTheUsersFileIsNeverReadThrough) {
  addUser("alice");
  const std::string target = dir_.write("private.key", "-----BEGIN PRIVATE KEY-----\n");
  Engine engine(db_, usersPath_, true);
  ASSERT_EQ(::symlink(target.c_str(), usersPath_.c_str()), 0);
  std::string printed = syncPrinting(engine);
  EXPECT_EQ(printed, "YAML generation failed: failed to read current users file: open " +
                         usersPath_ + ": too many levels of symbolic links\n");
  EXPECT_EQ(testing::readAll(target), "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(std::filesystem::read_symlink(usersPath_), target);

  ASSERT_EQ(::unlink(usersPath_.c_str()), 0);
  ASSERT_EQ(::mkfifo(usersPath_.c_str(), 0600), 0);
  printed = syncPrinting(engine);
  EXPECT_EQ(printed, "YAML generation failed: failed to read current users file: open " +
                         usersPath_ + ": not a regular file\n");

  ASSERT_EQ(::unlink(usersPath_.c_str()), 0);
  EXPECT_EQ(syncPrinting(engine), "✓ Generated YAML with 1 users at " + usersPath_ + "\n");
  for (const auto& error : rows("SELECT error FROM sync_logs WHERE operation = 'SYNC'")) {
    EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << error;
  }
}

TEST_F(EngineTest, KeepsTheOwnerOfTheOldFile) {
  if (!testing::runningAsRoot()) GTEST_SKIP() << "only root may give a file away";
  addUser("a");
  dir_.write("users.yml", "users: {}\n");
  ASSERT_EQ(::chown(usersPath_.c_str(), 65534, 65533), 0);
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  struct stat info {};
  ASSERT_EQ(::stat(usersPath_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65533u);
}

TEST_F(EngineTest, FailingLogRowIsPrintedAndTheSyncGoesOn) {
  addUser("a");
  ASSERT_TRUE(db_->exec("DROP TABLE sync_logs"));
  Engine engine(db_, usersPath_, true);
  EXPECT_EQ(syncPrinting(engine), "✓ Generated YAML with 1 users at " + usersPath_ +
                                      "\nFailed to log sync event: no such table: sync_logs\n");
}

TEST_F(EngineTest, TriggersMergeIntoAtMostOneRunningAndOnePending) {
  addUser("a");
  auto engine = NewEngine(db_, usersPath_, true);
  ::testing::internal::CaptureStdout();
  engine->Start();
  for (int i = 0; i < 10; ++i) engine->TriggerSync();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (syncCount() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(1500ms);  // any second sync (spaced by the watch quiet period) lands
  engine->Stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(syncCount(), 1u);
  EXPECT_LE(syncCount(), 2u);
}

TEST(NextRetryDelay, StartsAtASecondAndDoublesUpToAMinute) {
  std::vector<long> delays;
  std::chrono::seconds delay{0};
  for (int i = 0; i < 9; ++i) delays.push_back((delay = nextRetryDelay(delay)).count());
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

// A failed sync leaves the users file behind the table: the loop tries again
// by itself, without waiting for another change, until one succeeds.
TEST_F(EngineTest, AFailedSyncIsRetriedUntilOneSucceeds) {
  auto engine = NewEngine(db_, usersPath_, true);
  auto status = engine->status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->lastAttempt);
  EXPECT_EQ(status->changesWaiting, 0);

  std::filesystem::create_directory(usersPath_);  // the rename fails
  ::testing::internal::CaptureStdout();
  engine->Start();
  addUser("alice");
  addUser("bob");
  engine->TriggerSync();
  ASSERT_TRUE(eventually([&] { return syncCount() >= 1; }));
  status = engine->status();
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->lastAttempt);
  EXPECT_FALSE(status->lastAttempt->success);
  EXPECT_TRUE(status->lastAttempt->error.starts_with("failed to rename temporary file: "))
      << status->lastAttempt->error;
  EXPECT_EQ(status->changesWaiting, 2);
  EXPECT_TRUE(status->nextRetry);

  // The retries come a second, then two, then four apart.
  ASSERT_TRUE(eventually([&] { return syncCount() >= 3; }, 10s));
  std::filesystem::remove(usersPath_);
  ASSERT_TRUE(eventually(
      [&] { return testing::readAll(usersPath_).find("    bob:\n") != std::string::npos; }, 15s));
  ASSERT_TRUE(eventually([&] {
    const auto now = engine->status();
    return now && now->lastAttempt && now->lastAttempt->success;
  }));
  status = engine->status();
  EXPECT_EQ(status->changesWaiting, 0);
  EXPECT_FALSE(status->nextRetry);
  EXPECT_EQ(status->lastAttempt->error, "");
  const auto failed = rows("SELECT error FROM sync_logs WHERE operation = 'SYNC' AND success = 0");
  const auto syncs = syncCount();
  std::this_thread::sleep_for(1500ms);  // no retry after a success
  EXPECT_EQ(syncCount(), syncs);
  engine->Stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(failed.size(), 2u);
}

TEST_F(EngineTest, StoppedEngineRunsNothing) {
  auto engine = NewEngine(db_, usersPath_, false);
  engine->Start();
  engine->Stop();
  std::this_thread::sleep_for(50ms);
  engine->TriggerSync();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(syncCount(), 0u);
}

// The shutdown's stop: the change made last reaches the file before the loop
// ends, also when its sync still waits out the watch quiet period.
TEST_F(EngineTest, StopWhenSyncedServesThePendingRequestFirst) {
  auto engine = NewEngine(db_, usersPath_, true);
  ::testing::internal::CaptureStdout();
  engine->Start();
  addUser("alice");
  engine->TriggerSync();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (syncCount() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE username = 'alice'"));
  addUser("bob");
  engine->TriggerSync();
  const bool synced = engine->stopWhenSynced(std::chrono::steady_clock::now() + 10s);
  const std::string file = testing::readAll(usersPath_);
  engine->TriggerSync();
  std::this_thread::sleep_for(200ms);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(synced);
  EXPECT_EQ(file.find("alice"), std::string::npos) << file;
  EXPECT_NE(file.find("    bob:\n"), std::string::npos) << file;
  EXPECT_EQ(syncCount(), 2u);
}

TEST_F(EngineTest, StopWhenSyncedGivesUpAtTheDeadline) {
  auto engine = NewEngine(db_, usersPath_, true);  // never started: the request stays pending
  engine->TriggerSync();
  EXPECT_FALSE(engine->stopWhenSynced(std::chrono::steady_clock::now() + 100ms));
  EXPECT_EQ(syncCount(), 0u);
}

TEST_F(EngineTest, WithWatchSyncsAreSpacedAndTheLastChangeIsWritten) {
  auto engine = NewEngine(db_, usersPath_, true);
  ::testing::internal::CaptureStdout();
  engine->Start();
  std::vector<std::chrono::steady_clock::time_point> writes;
  size_t seen = 0;
  for (int i = 0; i < 30; ++i) {
    addUser("u" + std::to_string(i));
    engine->TriggerSync();
    for (int k = 0; k < 20; ++k) {  // 100 ms between changes, watching for syncs meanwhile
      if (const size_t now = syncCount(); now > seen) {
        seen = now;
        writes.push_back(std::chrono::steady_clock::now());
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (testing::readAll(usersPath_).find("    u29:\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const auto stopAsked = std::chrono::steady_clock::now();
  engine->TriggerSync();  // leaves the loop waiting out the quiet period
  engine->Stop();
  const auto stopTook = std::chrono::steady_clock::now() - stopAsked;
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(testing::readAll(usersPath_).find("    u29:\n"), std::string::npos);
  ASSERT_GE(writes.size(), 2u);
  for (size_t i = 1; i < writes.size(); ++i) {
    EXPECT_GE(writes[i] - writes[i - 1], 950ms) << "between syncs " << i - 1 << " and " << i;
  }
  EXPECT_LT(stopTook, 100ms);
}

}  // namespace
}  // namespace quorvane::sync

namespace quorvane::sync {
namespace {

// A later run (a new engine on the same database) still knows which entries
// of the file it wrote: a user deleted and created again before the sync
// keeps the new digest even when Authelia changed someone else's meanwhile.
TEST_F(EngineTest, KnowsItsOwnEntriesAcrossRuns) {
  addUser("alice", "$alice-placeholder$");
  addUser("bob", "$bob-first$");
  {
    Engine first(db_, usersPath_, true);
    syncPrinting(first);
  }
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE username = 'bob'"));
  addUser("bob", "$bob-second$");
  std::string file = testing::readAll(usersPath_);
  file.replace(file.find("$alice-placeholder$"), 19, "$alice-in-portal$");
  dir_.write("users.yml", file);

  Engine second(db_, usersPath_, true);
  syncPrinting(second);
  EXPECT_EQ(rows("SELECT password_hash FROM users ORDER BY username"),
            (std::vector<std::string>{"$alice-in-portal$", "$bob-second$"}));
  EXPECT_NE(testing::readAll(usersPath_).find("password: $bob-second$\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::sync

namespace quorvane::sync {
namespace {

class StartTest : public EngineTest {
 protected:
  // A start: the import on a handle of its own, then a new engine given the
  // entries it kept. Returns how many it kept.
  std::size_t start(std::unique_ptr<Engine>& engine) {
    engine.reset();
    auto db = testing::initQuietly(dir_ / "q.db");
    EXPECT_TRUE(db);
    ::testing::internal::CaptureStdout();
    auto imported = bootstrap::importExistingUsers(*db, usersPath_);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(imported) << imported.error().message();
    db->close();
    engine = std::make_unique<Engine>(db_, usersPath_, true);
    if (!imported || !imported->firstSyncEntries) return 0;
    const std::size_t kept = imported->firstSyncEntries->entries.users();
    engine->takeStartEntries(std::move(imported->firstSyncEntries));
    return kept;
  }
};

// After any start, the first sync copies the entries the import kept of the
// file it read, and writes the others anew: whatever changed in the table
// before the start (a change that never reached the file), while the
// service was stopped (in the table or in the file) or after the start, every
// users file is byte for byte what the full writer makes of the table.
TEST_F(StartTest, EverySyncAfterAStartWritesWhatTheFullWriterMakesOfTheTable) {
  std::mt19937 random(20270106);
  for (int i = 0; i < 60; ++i) {
    addUser("user" + std::to_string(i), "$argon2id$d" + std::to_string(i), "[\"staff\",\"dev\"]");
  }
  auto engine = std::make_unique<Engine>(db_, usersPath_, true);
  syncPrinting(*engine);
  const auto someone = [&] {
    const auto names = rows("SELECT username FROM users ORDER BY username");
    return names[random() % names.size()];
  };
  const std::vector<std::string> texts = {"Zoë: \"x\"", "",       "null", "a\nb",     "- x",
                                          " lead",      "日本語", "x,y",  "trailing "};
  const auto text = [&] { return texts[random() % texts.size()]; };
  const auto change = [&]() -> std::string {
    const std::string name = someone();
    switch (random() % 9) {
      case 0:
        EXPECT_TRUE(
            db_->exec("UPDATE users SET displayname = ? WHERE username = ?", {text(), name}));
        return "display name of " + name;
      case 1:
        EXPECT_TRUE(db_->exec("UPDATE users SET email = ? WHERE username = ?", {text(), name}));
        return "email of " + name;
      case 2:
        EXPECT_TRUE(db_->exec("UPDATE users SET password_hash = ? WHERE username = ?",
                              {"$argon2id$" + std::to_string(random()), name}));
        return "digest of " + name;
      case 3:
        EXPECT_TRUE(db_->exec("UPDATE users SET groups = ? WHERE username = ?",
                              {"[\"" + text() + "\",\"ops\"]", name}));
        return "groups of " + name;
      case 4:
        EXPECT_TRUE(
            db_->exec("UPDATE users SET disabled = 1 - disabled WHERE username = ?", {name}));
        return "disabled of " + name;
      case 5:
        EXPECT_TRUE(db_->exec("UPDATE users SET attributes = ? WHERE username = ?",
                              {random() % 2 ? std::string(R"({"locale":"en"})") : "", name}));
        return "attributes of " + name;
      case 6:
        if (rows("SELECT username FROM users").size() > 5) {
          EXPECT_TRUE(db_->exec("DELETE FROM users WHERE username = ?", {name}));
          return "delete of " + name;
        }
        [[fallthrough]];
      case 7:
        addUser("new" + std::to_string(random()));
        return "a new user";
      default:
        EXPECT_TRUE(db_->exec("UPDATE users SET username = ? WHERE username = ?",
                              {"renamed" + std::to_string(random()), name}));
        return "rename of " + name;
    }
  };
  // What Authelia's portal or a hand does to the file while the service is
  // stopped: a digest, a display name.
  const auto editFile = [&]() -> std::string {
    std::string file = testing::readAll(usersPath_);
    const auto at = file.find("password: ", random() % file.size());
    if (at == std::string::npos) return "no edit";
    file.insert(at + 10, "$portal$");
    dir_.write("users.yml", file);
    return "a digest set in the portal";
  };
  std::size_t starts = 0;
  std::size_t startsKeeping = 0;
  std::vector<std::string> journal;
  for (int round = 0; round < 80; ++round) {
    switch (random() % 4) {
      case 0: {
        // A change that never reached the file, a stop, maybe more changes
        // while stopped, and a start.
        journal.push_back(change());
        if (random() % 2) journal.push_back("while stopped: " + change());
        if (random() % 3 == 0) journal.push_back("while stopped: " + editFile());
        const std::size_t kept = start(engine);
        journal.push_back("start keeping " + std::to_string(kept));
        ++starts;
        if (kept > 0) ++startsKeeping;
        break;
      }
      case 1: {
        const std::size_t kept = start(engine);
        journal.push_back("start keeping " + std::to_string(kept));
        ++starts;
        if (kept > 0) ++startsKeeping;
        journal.push_back(change());
        break;
      }
      default:
        journal.push_back(change());
    }
    syncPrinting(*engine);
    std::string last;
    for (std::size_t i = journal.size() > 6 ? journal.size() - 6 : 0; i < journal.size(); ++i) {
      last += journal[i] + "; ";
    }
    ASSERT_EQ(testing::readAll(usersPath_), fullWriteOf(*db_)) << "round " << round << ": " << last;
  }
  EXPECT_GT(starts, 20U);
  EXPECT_GT(startsKeeping, 10U);
}

// The import keeps nothing of a file that is not byte for byte the one the
// service sealed, even when it reads back as the table's users and the saved
// fingerprint is made to match it (as someone who forges the fingerprint
// would): here a key Authelia would read that the import skips. Nor of a
// file sealed by another program (another build). The first sync then
// writes the full writer's bytes.
TEST_F(StartTest, AStartKeepsNoEntryOfAFileNotAsTheServiceSealedIt) {
  for (const char* name : {"alice", "bob", "carol"}) addUser(name);
  auto engine = std::make_unique<Engine>(db_, usersPath_, true);
  syncPrinting(*engine);
  const std::string sealed = testing::readAll(usersPath_);
  EXPECT_EQ(start(engine), 3U);

  std::string planted = sealed;
  planted.insert(planted.find("    carol:\n") + 11, "        planted: by someone\n");
  dir_.write("users.yml", planted);
  const auto fingerprint = authelia::fileFingerprint(usersPath_);
  ASSERT_TRUE(fingerprint);
  ASSERT_TRUE(db_->exec("UPDATE users_file_state SET file_size = ?, file_hash = ?",
                        {static_cast<std::int64_t>(fingerprint->size),
                         static_cast<std::int64_t>(fingerprint->hash)}));
  EXPECT_EQ(start(engine), 0U);
  syncPrinting(*engine);
  EXPECT_EQ(testing::readAll(usersPath_), fullWriteOf(*db_));
  EXPECT_EQ(testing::readAll(usersPath_), sealed);

  EXPECT_EQ(start(engine), 3U);
  ASSERT_TRUE(db_->exec("UPDATE users_file_seal SET writer = 'another build'"));
  EXPECT_EQ(start(engine), 0U);
}

}  // namespace
}  // namespace quorvane::sync
