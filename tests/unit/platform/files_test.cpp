/*
 * Exercises the path and file helpers against the real file system. The path functions are checked
 * on plain strings; the others work on entries made in a temporary directory, and failures are
 * compared by their full message: operation, path, reason. The last test follows raw descriptor
 * numbers to see when FileDescriptor closes them.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace quorvane::platform {
namespace {

TEST(CleanPath, RemovesEmptyDotAndDotDotElements) {
  // A ".." removes the element before it, is dropped at the root and is kept when nothing is left
  // to remove. "a/b/../../.." shrinks to "a", then to nothing, then becomes "..".
  const std::vector<std::pair<std::string, std::string>> cases = {{"", "."},
                                                                  {"/", "/"},
                                                                  {"a//b/./c/", "a/b/c"},
                                                                  {"/a/../..", "/"},
                                                                  {"../a/..", ".."},
                                                                  {"/srv/app/..", "/srv"},
                                                                  {"./x", "x"},
                                                                  {"a/b/../../..", ".."}};
  for (const auto& [input, cleaned] : cases) EXPECT_EQ(cleanPath(input), cleaned) << input;
}

TEST(PathParts, DirectoryAndBaseName) {
  EXPECT_EQ(directoryOf("var/data/x.db"), "var/data");
  EXPECT_EQ(directoryOf("x.db"), ".");
  EXPECT_EQ(directoryOf("/x.db"), "/");
  EXPECT_EQ(directoryOf("/"), "/");
  EXPECT_EQ(baseNameOf("/etc/authelia/users.yml"), "users.yml");
  EXPECT_EQ(baseNameOf("users.yml"), "users.yml");
}

TEST(ReadFile, ReportsTheOperationThePathAndTheReason) {
  testing::TempDir dir;
  EXPECT_EQ(*readFile(dir.write("a.txt", "content")), "content");
  EXPECT_EQ(readFile(dir / "missing").error().message(),
            "open " + (dir / "missing") + ": no such file or directory");
  // A directory can be opened for reading, and the failure comes from the read, so the message
  // names that operation.
  EXPECT_EQ(readFile(dir.path()).error().message(), "read " + dir.path() + ": is a directory");
}

TEST(OpenRegularFile, RefusesLinksFifosAndDirectoriesWithoutReadingThem) {
  testing::TempDir dir;
  const std::string target = dir.write("private.key", "secret key");
  auto opened = openRegularFile(target);
  ASSERT_TRUE(opened);
  char buffer[16];
  // "secret key" is 10 bytes, fewer than the buffer's 16, so one call returns the whole content.
  EXPECT_EQ(*readSome(opened->get(), target, buffer), 10u);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  // Its target does not exist, so an error about links rather than a missing file shows that the
  // link was not followed.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "link", "open " + (dir / "link") + ": too many levels of symbolic links"},
      {dir / "dangling", "open " + (dir / "dangling") + ": too many levels of symbolic links"},
      // No writer ever comes: opening must not wait for one.
      {dir / "fifo", "open " + (dir / "fifo") + ": not a regular file"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {dir / "missing", "open " + (dir / "missing") + ": no such file or directory"},
  };
  for (const auto& [path, message] : cases) {
    const auto file = openRegularFile(path);
    ASSERT_FALSE(file) << path;
    EXPECT_EQ(file.error().message(), message);
  }
}

TEST(MakeDirectories, CreatesParentsWithTheModeAndAcceptsExistingOnes) {
  testing::TempDir dir;
  // The umask belongs to the process and trims the modes of new directories. 022 takes nothing
  // from 0755, which makes the expected mode independent of the caller's setting.
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(makeDirectories(dir / "a/b/c", 0755));
  EXPECT_TRUE(makeDirectories(dir / "a/b/c", 0755));
  ::umask(oldMask);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &info), 0);
  // Looks at the parent, not the last directory. The mask drops the file type and keeps the
  // permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  dir.write("file", "");
  EXPECT_EQ(makeDirectories(dir / "file", 0755).error().message(),
            "mkdir " + (dir / "file") + ": not a directory");
}

// fcntl fails on a number that is not open. The kernel reuses numbers, so the answer is meaningful
// only while nothing else has been opened since the close.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, OwnsItsDescriptorThroughMovesUntilClosed) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    FileDescriptor first(ends[0]);
    FileDescriptor second(ends[1]);
    FileDescriptor moved(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(moved.get(), ends[0]);
    moved = std::move(second);  // closes the read end it held
    EXPECT_FALSE(isOpen(ends[0]));
    EXPECT_TRUE(isOpen(ends[1]));
    // An explicit close leaves the object invalid, so its destructor has nothing left to close.
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(moved.valid());
    EXPECT_FALSE(isOpen(ends[1]));
  }
  // A new pipe, since both earlier ends are closed. Only the read end gets an owner here; the
  // write end is closed by hand.
  ASSERT_EQ(::pipe(ends), 0);
  { const FileDescriptor scoped(ends[0]); }
  EXPECT_FALSE(isOpen(ends[0]));
  ::close(ends[1]);
}

}  // namespace
}  // namespace quorvane::platform
