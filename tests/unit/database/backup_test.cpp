/*
 * Checks backupInto, which copies the database at a path into a descriptor the caller has already
 * opened and returns counts of what was copied. Each test makes its target with created() in a
 * temporary directory, then compares the summary, or the error message, with what is on disk.
 */
#include "database/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.hpp"
#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::column;
using testing::initQuietly;
using testing::TempDir;

// O_EXCL makes the open fail when the name is taken, so a valid descriptor always belongs to a
// file made by this call.
platform::FileDescriptor created(const std::string& path, int access = O_RDWR) {
  return platform::FileDescriptor(::open(path.c_str(), access | O_CREAT | O_EXCL, 0600));
}

// The copy is written through the descriptor it is given, whatever its name
// leads to meanwhile, and holds what the counts say.
TEST(Backup, CopiesTheSnapshotThroughTheDescriptor) {
  TempDir dir;
  auto db = initQuietly(dir / "q.db");
  ASSERT_TRUE(
      db->exec("INSERT INTO users (username, displayname, email, password_hash) "
               "VALUES ('alice', 'A', 'a@x.org', 'h')"));
  ASSERT_TRUE(
      db->exec("INSERT INTO audit_log (actor, action, username, success) "
               "VALUES ('ci', 'create', 'alice', 1)"));
  auto copy = created(dir / "copy.db");
  ASSERT_TRUE(copy.valid());
  // The name now leads elsewhere: nothing is written there.
  ASSERT_EQ(::rename((dir / "copy.db").c_str(), (dir / "moved.db").c_str()), 0);
  dir.write("copy.db", "planted");
  // db is still open, so the rows may sit in its WAL file; a copy of q.db's bytes alone could miss
  // them.
  auto summary = backupInto(dir / "q.db", copy.get());
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(testing::readAll(dir / "copy.db"), "planted");
  EXPECT_EQ(summary->users, 1);
  EXPECT_EQ(summary->tokens, 0);  // the placeholder administrator has no token yet
  EXPECT_EQ(summary->auditRows, 1);
  EXPECT_EQ(summary->bytes,
            static_cast<std::int64_t>(std::filesystem::file_size(dir / "moved.db")));
  auto restored = initQuietly(dir / "moved.db");
  EXPECT_EQ(column(*restored, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(column(*restored, "SELECT username FROM users"), std::vector<std::string>{"alice"});
}

TEST(Backup, FailuresNameTheirCause) {
  TempDir dir;
  auto copy = created(dir / "copy.db");
  auto missing = backupInto(dir / "missing.db", copy.get());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "missing.db") + ": unable to open database file");
  // SQLite's default way of opening creates a missing file, so a mistyped source path could
  // otherwise leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

  initQuietly(dir / "q.db");
  auto writeOnly = created(dir / "write-only.db", O_WRONLY);
  // The source opens this time, so the message names the copy step and not the open.
  auto unreadable = backupInto(dir / "q.db", writeOnly.get());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed to copy the database: disk I/O error");
}

}  // namespace
}  // namespace quorvane::database
