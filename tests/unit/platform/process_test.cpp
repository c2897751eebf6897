/*
 * Runs real programs through runProcess and checks the merged output, the error texts and what the
 * child inherits. It needs sh and the usual Unix tools, and the descriptor test also needs /proc.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvane::platform {
namespace {

TEST(RunProcess, CollectsStdoutAndStderrInOrderAndPassesArgumentsUnchanged) {
  // The second sh becomes $0 of the script, so "$@" starts at "two words". Another shell in
  // between would split the words, expand $HOME or trip over the quotes.
  const auto result =
      runProcess("sh", {"-c", "printf 'a\\n'; printf 'b\\n' >&2; printf '%s|' \"$@\"", "sh",
                        "two words", "$HOME", "'\"`;"});
  ASSERT_TRUE(result.ok()) << result.error->message();
  EXPECT_EQ(result.output, "a\nb\ntwo words|$HOME|'\"`;|");
}

TEST(RunProcess, StandardInputIsEmpty) {
  // cat ends only at end of input, so this would hang if the child inherited an open terminal.
  const auto result = runProcess("cat", {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.output, "");
}

TEST(RunProcess, ReportsExitStatusWithTheOutput) {
  const auto result = runProcess("sh", {"-c", "echo nope; exit 3"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message(), "exit status 3");
  EXPECT_EQ(result.output, "nope\n");
}

TEST(RunProcess, ReportsTheSignalThatEndedIt) {
  const auto result = runProcess("sh", {"-c", "kill -KILL $$"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->message(), "signal: killed");
}

TEST(RunProcess, ReportsProgramsThatCannotStart) {
  // A bare name is looked up in PATH and a name with a slash is not, so the two failures have
  // different messages.
  testing::ScopedEnv path("PATH", "/nonexistent");
  const auto byName = runProcess("no-such-program", {});
  EXPECT_EQ(byName.error->message(),
            "exec: \"no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(byName.output, "");
  const auto byPath = runProcess("/nonexistent/prog", {});
  EXPECT_EQ(byPath.error->message(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(RunProcess, ChildGetsNoneOfOurDescriptors) {
  testing::TempDir dir;
  const int fd = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // not close-on-exec
  ASSERT_GE(fd, 3);
  const auto result = runProcess("sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  ::close(fd);
  ASSERT_TRUE(result.ok());
  // stdin, stdout, stderr and the descriptor ls opens to read the directory
  EXPECT_EQ(result.output, "0 1 2 3 ");
}

}  // namespace
}  // namespace quorvane::platform
