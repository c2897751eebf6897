#include "sync/saved_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "authelia/users_support.hpp"
#include "bootstrap/bootstrap.hpp"
#include "sync/engine_fixture.hpp"
#include "test_support.hpp"

namespace quorvane::sync {
namespace {

using authelia::UserEntry;
using authelia::UsersState;

std::uint64_t entryOf(const std::string& username, const std::string& digest) {
  return UsersState::of("/u.yml", std::vector<UserEntry>{{username, "", digest, "", {}, false, {}}})
      .entries.at(0);
}

class SavedStateTest : public EngineTest {
 protected:
  // Counts every write to the saved entries, through triggers of the test's own.
  void countEntryWrites() {
    ASSERT_TRUE(db_->exec("CREATE TABLE entry_writes (kind TEXT)"));
    for (const std::string kind : {"INSERT", "UPDATE", "DELETE"}) {
      ASSERT_TRUE(db_->exec("CREATE TRIGGER count_" + kind + " AFTER " + kind +
                            " ON users_file_entries BEGIN INSERT INTO entry_writes VALUES ('" +
                            kind + "'); END"));
    }
  }

  // The entry writes since the last call, in order.
  std::vector<std::string> entryWrites() {
    auto writes = rows("SELECT kind FROM entry_writes ORDER BY rowid");
    EXPECT_TRUE(db_->exec("DELETE FROM entry_writes"));
    return writes;
  }

  // The saved entries, "1|<entry>" for the last file's and "0|<entry>" for the others.
  std::vector<std::string> savedEntries() {
    return rows("SELECT in_last_file || '|' || entry FROM users_file_entries ORDER BY entry");
  }

  static std::string saved(std::uint64_t entry, bool inLastFile) {
    return std::string(inLastFile ? "1|" : "0|") + std::to_string(static_cast<std::int64_t>(entry));
  }

  SavedState loaded() {
    auto state = loadSavedState(*db_);
    EXPECT_TRUE(state) << state.error().message();
    return state ? *state : SavedState{};
  }

  std::string legacyPath() { return authelia::legacyUsersStatePath(db_->path()); }

  std::string moving() {
    ::testing::internal::CaptureStdout();
    auto moved = moveLegacyState(*db_, usersPath_);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(moved) << moved.error().message();
    return printed;
  }
};

// The header holds the fingerprint of the file the last sync wrote, and the
// entries change only where the users file's pairs did: an update that does
// not touch a digest writes no entry; a deleted user's entry stays (the file
// the sync replaced held it) until the next sync's file replaces that one; a
// new digest adds one entry.
TEST_F(SavedStateTest, ASyncWritesOnlyTheEntriesThatChanged) {
  addUser("alice", "$a1$");
  addUser("bob", "$b1$");
  addUser("carol", "$c1$");
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  const auto alice = entryOf("alice", "$a1$"), bob = entryOf("bob", "$b1$"),
             carol = entryOf("carol", "$c1$");
  EXPECT_EQ(savedEntries().size(), 3u);
  countEntryWrites();

  const auto headerMatchesTheFile = [&] {
    const std::string file = testing::readAll(usersPath_);
    const auto fingerprint = authelia::fingerprintOf(file);
    EXPECT_EQ(rows("SELECT users_path || '|' || file_size || '|' || file_hash || '|' || trusted "
                   "FROM users_file_state"),
              std::vector<std::string>{usersPath_ + "|" + std::to_string(file.size()) + "|" +
                                       std::to_string(static_cast<std::int64_t>(fingerprint.hash)) +
                                       "|1"});
  };
  headerMatchesTheFile();

  ASSERT_TRUE(db_->exec("UPDATE users SET displayname = 'Alice A.' WHERE username = 'alice'"));
  syncPrinting(engine);
  EXPECT_EQ(entryWrites(), std::vector<std::string>{});
  headerMatchesTheFile();

  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE username = 'bob'"));
  syncPrinting(engine);
  EXPECT_EQ(entryWrites(), std::vector<std::string>{"UPDATE"});
  auto actual = savedEntries();
  EXPECT_EQ(std::set<std::string>(actual.begin(), actual.end()),
            (std::set<std::string>{saved(alice, true), saved(bob, false), saved(carol, true)}));

  ASSERT_TRUE(db_->exec("UPDATE users SET password_hash = '$a2$' WHERE username = 'alice'"));
  syncPrinting(engine);
  EXPECT_EQ(entryWrites(), (std::vector<std::string>{"INSERT", "UPDATE", "DELETE"}));
  actual = savedEntries();
  EXPECT_EQ(std::set<std::string>(actual.begin(), actual.end()),
            (std::set<std::string>{saved(entryOf("alice", "$a2$"), true), saved(alice, false),
                                   saved(carol, true)}));
  headerMatchesTheFile();
}

// A kill between the commit and the rename leaves the old file in place with
// the new state saved, which covers both files: neither the start's import
// nor the next sync takes an older entry of ours for a change made by
// someone else.
TEST_F(SavedStateTest, TheStateSavedBeforeTheRenameCoversTheFileStillInPlace) {
  addUser("alice", "$a1$");
  addUser("bob", "$b1$");
  {
    Engine first(db_, usersPath_, true);
    syncPrinting(first);
  }
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE username = 'bob'"));
  ASSERT_TRUE(db_->exec("UPDATE users SET password_hash = '$a2$' WHERE username = 'alice'"));
  // What the next sync commits before its rename, without the rename.
  const SavedState before = loaded();
  auto inPlace = writtenState(before, usersPath_);
  ASSERT_TRUE(inPlace && *inPlace);
  auto next =
      UsersState::of(usersPath_, std::vector<UserEntry>{{"alice", "", "$a2$", "", {}, false, {}}});
  next.fingerprint = authelia::fingerprintOf("the next file");
  ASSERT_TRUE(saveState(*db_, before, stateToSave(next, *inPlace)));

  ::testing::internal::CaptureStdout();
  auto behind = bootstrap::importExistingUsers(*db_, usersPath_);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(behind) << behind.error().message();
  EXPECT_TRUE(*behind);
  EXPECT_EQ(printed,
            "⚠ Kept 2 users of users.yml out of the import: changed through the API "
            "since its last sync\n");
  EXPECT_EQ(rows("SELECT username || password_hash FROM users"),
            std::vector<std::string>{"alice$a2$"});

  Engine second(db_, usersPath_, true);
  syncPrinting(second);
  EXPECT_EQ(rows("SELECT username || password_hash FROM users"),
            std::vector<std::string>{"alice$a2$"});
  EXPECT_NE(testing::readAll(usersPath_).find("password: $a2$\n"), std::string::npos);
  EXPECT_EQ(testing::readAll(usersPath_).find("bob"), std::string::npos);
}

// A kill between the commit and the rename, with a user created just before:
// the file in place is the one the pending rename was to replace, exactly,
// so everything in it is the service's and the table is newer. The new user
// is no user the file lost: they stay enabled and reach the next file. The
// same older bytes found once the rename was known done are the file of
// someone else (put back by hand, or a restored copy of the database): the
// restore's rule brings the user the service had written back disabled.
TEST_F(SavedStateTest, AKillBeforeTheRenameKeepsTheUserCreatedJustBeforeEnabled) {
  const struct {
    bool renameDone;
    std::string printed;
    std::string newhire;  // username, disabled
  } cases[] = {
      {false,
       "✓ Imported 1 existing users from users.yml\n"
       "⚠ Kept 1 users of users.yml out of the import: changed through the API since its last "
       "sync\n",
       "newhire|0"},
      {true,
       "✓ Imported 1 existing users from users.yml\n"
       "⚠ Kept 1 users of users.yml out of the import: changed through the API since its last "
       "sync\n"
       "⚠ Kept \"newhire\" disabled: users.yml no longer holds them, though the database last "
       "wrote them there (deleted since, or the database is a restored copy): delete or enable "
       "them\n",
       "newhire|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renameDone ? "the rename done" : "killed before the rename");
    ASSERT_TRUE(db_->exec("DELETE FROM users"));
    addUser("alice", "$a1$");
    addUser("bob", "$b1$");
    {
      Engine first(db_, usersPath_, true);
      syncPrinting(first);
    }
    ASSERT_TRUE(db_->exec("DELETE FROM users WHERE username = 'bob'"));
    addUser("newhire", "$n1$");
    // What the next sync commits before its rename.
    const SavedState before = loaded();
    auto inPlace = writtenState(before, usersPath_);
    ASSERT_TRUE(inPlace && *inPlace);
    auto next = UsersState::of(usersPath_,
                               std::vector<UserEntry>{{"alice", "", "$a1$", "", {}, false, {}},
                                                      {"newhire", "", "$n1$", "", {}, false, {}}});
    next.fingerprint = authelia::fingerprintOf("the next file");
    const SavedState committed = stateToSave(next, *inPlace);
    ASSERT_TRUE(committed.header.renameReplaces);
    ASSERT_TRUE(saveState(*db_, before, c.renameDone ? renamed(committed) : committed));

    ::testing::internal::CaptureStdout();
    auto behind = bootstrap::importExistingUsers(*db_, usersPath_);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(behind) << behind.error().message();
    EXPECT_TRUE(*behind);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(rows("SELECT username || '|' || disabled FROM users ORDER BY username"),
              (std::vector<std::string>{"alice|0", c.newhire}));
    // What the import saved: the file in place, nothing pending.
    EXPECT_EQ(loaded().header.renameReplaces, std::nullopt);
    EXPECT_EQ(loaded().header.fileSize, testing::readAll(usersPath_).size());

    Engine second(db_, usersPath_, true);
    syncPrinting(second);
    const std::string file = testing::readAll(usersPath_);
    EXPECT_NE(file.find("    newhire:\n"), std::string::npos);
    EXPECT_EQ(file.find("disabled: true") != std::string::npos, c.renameDone);
    EXPECT_EQ(file.find("bob"), std::string::npos);
  }
}

// The service killed before a change reached the users file: the file in
// place is exactly its last one, so what the table holds otherwise is newer,
// and the start keeps it (a user disabled through the API stays disabled).
TEST_F(SavedStateTest, AChangeNoSyncWroteOutlivesAStartThatFindsTheLastFile) {
  addUser("alice", "$a1$");
  addUser("bob", "$b1$");
  {
    Engine first(db_, usersPath_, true);
    syncPrinting(first);
  }
  ASSERT_TRUE(
      db_->exec("UPDATE users SET disabled = 1, displayname = 'Alice A.', groups = '[\"x\"]' "
                "WHERE username = 'alice'"));
  ::testing::internal::CaptureStdout();
  auto behind = bootstrap::importExistingUsers(*db_, usersPath_);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(behind) << behind.error().message();
  EXPECT_TRUE(*behind);
  EXPECT_EQ(printed,
            "✓ Imported 1 existing users from users.yml\n"
            "⚠ Kept 1 users of users.yml out of the import: changed through the API since its last "
            "sync\n");
  EXPECT_EQ(rows("SELECT username || '|' || displayname || '|' || groups || '|' || disabled "
                 "FROM users ORDER BY username"),
            (std::vector<std::string>{"alice|Alice A.|[\"x\"]|1", "bob|Name bob|[]|0"}));
  Engine second(db_, usersPath_, true);
  syncPrinting(second);
  EXPECT_NE(testing::readAll(usersPath_).find("displayname: Alice A.\n"), std::string::npos);
}

// A sync marks its rename pending over the file in place when it commits,
// and clears the mark once the file is in place; a rename that fails leaves
// the mark, so that a start finds the file it was to replace known.
TEST_F(SavedStateTest, TheRenameIsMarkedPendingUntilItIsDone) {
  addUser("alice");
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  EXPECT_EQ(loaded().header.renameReplaces, std::nullopt);  // no file was in place
  const std::string first = testing::readAll(usersPath_);
  const auto firstPrint = authelia::fingerprintOf(first);
  EXPECT_EQ(knownFile(loaded(), usersPath_, firstPrint), KnownFile::written);

  addUser("bob");
  syncPrinting(engine);
  const SavedState afterSecond = loaded();
  EXPECT_EQ(afterSecond.header.renameReplaces, std::nullopt);
  EXPECT_EQ(knownFile(afterSecond, usersPath_, firstPrint), KnownFile::neither);
  EXPECT_EQ(
      knownFile(afterSecond, usersPath_, authelia::fingerprintOf(testing::readAll(usersPath_))),
      KnownFile::written);
  const std::string second = testing::readAll(usersPath_);

  // A directory in the file's place: the rename fails after the commit.
  std::filesystem::remove(usersPath_);
  std::filesystem::create_directory(usersPath_);
  addUser("carol");
  syncPrinting(engine);
  const SavedState failed = loaded();
  const auto secondPrint = authelia::fingerprintOf(second);
  ASSERT_TRUE(failed.header.renameReplaces);
  EXPECT_EQ(*failed.header.renameReplaces,
            (database::StoredFingerprint{secondPrint.size, secondPrint.hash}));
  EXPECT_EQ(knownFile(failed, usersPath_, secondPrint), KnownFile::replaced);
  EXPECT_EQ(knownFile(failed, usersPath_ + ".other", secondPrint), KnownFile::neither);
  EXPECT_EQ(knownFile(failed, usersPath_, firstPrint), KnownFile::neither);

  std::filesystem::remove(usersPath_);
  dir_.write("users.yml", second);
  syncPrinting(engine);
  EXPECT_EQ(loaded().header.renameReplaces, std::nullopt);
  EXPECT_NE(testing::readAll(usersPath_).find("carol"), std::string::npos);
  // The same file written again replaces nothing that matters.
  const SavedState now = loaded();
  auto inPlace = writtenState(now, usersPath_);
  ASSERT_TRUE(inPlace && *inPlace);
  EXPECT_EQ(stateToSave(**inPlace, *inPlace).header.renameReplaces, std::nullopt);
}

// The import saves what it took in as the service's own entries: a password
// reset through the API before the first sync is newer than the imported
// file's digest, while the portal's change made after the import is still
// taken over.
TEST_F(SavedStateTest, WhatTheImportTookInIsOlderThanTheApisNextChange) {
  dir_.write("users.yml",
             "users:\n"
             "    alice:\n        displayname: A\n        password: $a$\n        email: a@x.org\n"
             "    bob:\n        displayname: B\n        password: $b$\n        email: b@x.org\n");
  ::testing::internal::CaptureStdout();
  auto behind = bootstrap::importExistingUsers(*db_, usersPath_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "✓ Imported 2 existing users from users.yml\n");
  ASSERT_TRUE(behind) << behind.error().message();
  EXPECT_FALSE(*behind);
  auto written = writtenState(loaded(), usersPath_);
  ASSERT_TRUE(written && *written);
  EXPECT_TRUE((*written)->wrote("alice", "$a$"));
  EXPECT_EQ((*written)->fingerprint, authelia::fileFingerprint(usersPath_));

  ASSERT_TRUE(db_->exec("UPDATE users SET password_hash = '$reset$' WHERE username = 'alice'"));
  std::string file = testing::readAll(usersPath_);
  file.replace(file.find("$b$"), 3, "$portal$");
  dir_.write("users.yml", file);
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  EXPECT_EQ(rows("SELECT username || password_hash FROM users ORDER BY username"),
            (std::vector<std::string>{"alice$reset$", "bob$portal$"}));
}

TEST_F(SavedStateTest, SavedAndLoadedAsTheSyncLeftIt) {
  SavedState state{
      {usersPath_, 123, 0xfedcba9876543210ULL, true, {}}, {1, 0x8000000000000000ULL}, {7}};
  ASSERT_TRUE(saveState(*db_, std::nullopt, state));
  EXPECT_EQ(loaded(), state);
  auto written = writtenState(state, usersPath_);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(**written,
            (UsersState{usersPath_, {123, 0xfedcba9876543210ULL}, {1, 7, 0x8000000000000000ULL}}));
  auto other = writtenState(state, usersPath_ + ".other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  // Unchanged, nothing is written: not even the header's time.
  ASSERT_TRUE(db_->exec("UPDATE users_file_state SET written_at = 'then'"));
  ASSERT_TRUE(saveState(*db_, state, state));
  EXPECT_EQ(rows("SELECT written_at FROM users_file_state"), std::vector<std::string>{"then"});
  // Not known what is saved: replaced whole.
  ASSERT_TRUE(db_->exec("INSERT INTO users_file_entries (entry, in_last_file) VALUES (99, 1)"));
  ASSERT_TRUE(saveState(*db_, std::nullopt, state));
  EXPECT_EQ(loaded(), state);
  EXPECT_EQ(loadSavedState(*testing::initQuietly(dir_ / "fresh.db")).value(), SavedState{});
}

// An older build kept the state in a file beside the database: the start
// moves it in once and removes it, with a temporary file a kill left.
TEST_F(SavedStateTest, AnOlderBuildsStateFileIsMovedInOnce) {
  auto state =
      UsersState::of(usersPath_, std::vector<UserEntry>{{"alice", "", "$a$", "", {}, false, {}},
                                                        {"bob", "", "$b$", "", {}, false, {}}});
  state.fingerprint = authelia::fingerprintOf("users file");
  dir_.write("q.db-users-state", authelia::testing::legacyStateText(state));
  dir_.write("q.db-users-state.tmp", "half");
  EXPECT_EQ(moving(), "✓ Moved the users file state from q.db-users-state into the database\n");
  EXPECT_FALSE(std::filesystem::exists(legacyPath()));
  EXPECT_FALSE(std::filesystem::exists(legacyPath() + ".tmp"));
  EXPECT_EQ(loaded(),
            (SavedState{{usersPath_, state.fingerprint.size, state.fingerprint.hash, true, {}},
                        state.entries,
                        {}}));
  EXPECT_EQ(moving(), "");
  EXPECT_EQ(loaded().lastFile, state.entries);
}

// A state file of another version, or a damaged one, says nothing about which
// entries of the users file were the service's: saved as untrusted, the start
// regenerates the users file instead of importing it, until a sync saves a
// trusted state.
TEST_F(SavedStateTest, AnUntrustedStateFileIsMovedInAsUntrusted) {
  addUser("alice");
  dir_.write("users.yml", "users:\n    mallory:\n        displayname: M\n        password: $m$\n");
  dir_.write("q.db-users-state", "quorvane users-state 1\npath x\n");
  EXPECT_EQ(moving(),
            "⚠ q.db-users-state is not a users file state of this version, or damaged\n"
            "✓ Moved the users file state from q.db-users-state into the database\n");
  EXPECT_FALSE(loaded().header.trusted);
  ::testing::internal::CaptureStdout();
  auto behind = bootstrap::importExistingUsers(*db_, usersPath_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "⚠ Did not import users.yml: the saved users file state cannot be trusted (moved from "
            "a state file of another version, or a damaged one); the users file is regenerated "
            "from the database\n");
  ASSERT_TRUE(behind);
  EXPECT_TRUE(*behind);
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  EXPECT_TRUE(loaded().header.trusted);
  EXPECT_EQ(rows("SELECT username FROM users"), std::vector<std::string>{"alice"});
}

// The database's directory may be writable by others: a link or a FIFO at
// the old state file's name or at its temporary name, or a file of another
// account there, is never read, followed, written through or removed; the
// syncs go on with the state in the database.
TEST_F(SavedStateTest, WhatIsPlantedAtTheOldStateFilesNamesIsLeftAlone) {
  addUser("alice");
  const std::string target = dir_.write("private", "quorvane users-state 2\npath /x\n0 0\n");
  ::chmod(target.c_str(), 0600);
  Engine engine(db_, usersPath_, true);
  syncPrinting(engine);
  const SavedState before = loaded();
  const std::string name = "q.db-users-state";
  const struct {
    std::string plant;
    std::string printed;
  } cases[] = {
      {"link", "⚠ Left " + name + " beside the database as it is: open " + legacyPath() +
                   ": too many levels of symbolic links\n"},
      {"fifo", "⚠ Left " + name + " beside the database as it is: open " + legacyPath() +
                   ": not a regular file\n"},
      {"directory", "⚠ Left " + name + " beside the database as it is: read " + legacyPath() +
                        ": is a directory\n"},
  };
  ASSERT_EQ(::symlink(target.c_str(), (legacyPath() + ".tmp").c_str()), 0);
  for (const auto& c : cases) {
    const std::string path = legacyPath();
    const int planted = c.plant == "link"   ? ::symlink(target.c_str(), path.c_str())
                        : c.plant == "fifo" ? ::mkfifo(path.c_str(), 0666)
                                            : ::mkdir(path.c_str(), 0755);
    ASSERT_EQ(planted, 0) << c.plant;
    EXPECT_EQ(moving(), c.printed) << c.plant;
    addUser("user-" + c.plant);
    EXPECT_EQ(syncPrinting(engine).rfind("✓ Generated YAML with ", 0), 0u) << c.plant;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(legacyPath()))) << c.plant;
    std::filesystem::remove(legacyPath());
  }
  EXPECT_EQ(testing::readAll(target), "quorvane users-state 2\npath /x\n0 0\n");
  EXPECT_EQ(std::filesystem::read_symlink(legacyPath() + ".tmp"), target);
  EXPECT_NE(loaded(), before);  // the syncs saved their own states
  EXPECT_EQ(loaded().header.usersPath, usersPath_);

  if (!testing::runningAsRoot()) return;
  // A regular file of another account: not ours, even in our format.
  const std::string planted =
      dir_.write(name, "quorvane users-state 2\npath " + usersPath_ + "\n0 0\n");
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  EXPECT_EQ(moving(), "⚠ Left " + name + " beside the database as it is: open " + legacyPath() +
                          ": owned by another user\n");
  EXPECT_TRUE(std::filesystem::exists(planted));
  EXPECT_NE(loaded().header.fileSize, 0u);
}

}  // namespace
}  // namespace quorvane::sync
