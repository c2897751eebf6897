// Placeholders made by Authelia's program itself ("--random"), the fallback to
// "--password" for an Authelia that refuses it, and the bound on hash runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>
#include <vector>

#include "authelia/hash_slots.hpp"
#include "authelia/passwords.hpp"
#include "test_support.hpp"

namespace quorvane::authelia {
namespace {

using testing::TempDir;

const std::string kStandIn = std::string(QUORVANE_TESTS_DIR) + "/stand-ins/authelia";

// Writes the script and sets its execute bits, without which it could not be started as a program;
// returns the full path.
std::string executable(const TempDir& dir, const std::string& name, const std::string& script) {
  const std::string path = dir.write(name, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The stand-in run with extra environment, each call's arguments appended to
// NAME.calls (the password of a "--password" call replaced by "P").
std::string standIn(const TempDir& dir, const std::string& name, const std::string& env) {
  // The loop remembers the previous argument in prev, so the one after --password is logged as P.
  // The final echo ends the line, giving one line per call. env is pasted in as shell text and
  // must therefore consist of valid assignments, or be empty; exec then replaces the shell, so the
  // caller gets the exit status of kStandIn directly.
  return executable(dir, name,
                    "#!/bin/sh\nfor a in \"$@\"; do case \"$prev\" in --password) a=P;; esac; "
                    "printf '%s ' \"$a\"; prev=$a; done >> \"$0.calls\"; echo >> \"$0.calls\"\n" +
                        env + " exec " + kStandIn + " \"$@\"\n");
}

// One placeholder from a Program of its own: learns nothing for later calls.
platform::Result<Placeholder> placeholderOf(const std::string& path) {
  const Program program(path, 1);
  return makePlaceholder(program);
}

// One program output and what parsing it must give. An empty password selects the failure branch,
// where error is the complete expected message and digest is not looked at.
struct RandomOutputCase {
  std::string name;
  std::string output;
  std::string password;  // empty: an error is expected
  std::string digest;
  std::string error;
};

TEST(ParseRandomPlaceholder, TakesThePasswordLineAndTheDigest) {
  const std::string digest = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";
  // Several refused passwords are 16 bytes long on purpose, so that length alone cannot explain
  // the refusal: 15 characters and a carriage return, 14 characters and a two-byte é, or a blank
  // in the middle. "Digest: 12345678" also has 16 characters and fails through its blank. The
  // URL-encoded line must not be mistaken for the password line.
  const std::vector<RandomOutputCase> cases = {
      {"as Authelia prints it",
       "Random Password: a<b>c&d%e^f*g(h)\n"
       "Random Password (URL Encoded): a%3Cb%3Ec%26d%25e%5Ef%2Ag%28h%29\n"
       "Digest: " +
           digest + "\n",
       "a<b>c&d%e^f*g(h)", digest, ""},
      {"letters and digits only, a configuration dump before",
       "{Algorithm:argon2 Argon2:{Variant:argon2id}}\nRandom Password: abcdEFGH12345678\n"
       "Digest: " +
           digest + "\n",
       "abcdEFGH12345678", digest, ""},
      {"no line end at all", "Random Password: abcdEFGH12345678\nDigest: x", "abcdEFGH12345678",
       "x", ""},
      {"too short", "Random Password: abc\nDigest: x\n", "", "",
       "authelia printed a random password that is not 16 printable ASCII characters"},
      {"too long", "Random Password: abcdEFGH123456789\nDigest: x\n", "", "",
       "authelia printed a random password that is not 16 printable ASCII characters"},
      {"a blank in it", "Random Password: abcdEFGH 1234567\nDigest: x\n", "", "",
       "authelia printed a random password that is not 16 printable ASCII characters"},
      {"a carriage return", "Random Password: abcdEFGH1234567\r\nDigest: x\n", "", "",
       "authelia printed a random password that is not 16 printable ASCII characters"},
      {"beyond ASCII", "Random Password: abcdEFGH123456\xc3\xa9\nDigest: x\n", "", "",
       "authelia printed a random password that is not 16 printable ASCII characters"},
      {"a password that looks like a digest line", "Random Password: Digest: 12345678\nDigest: x\n",
       "", "", "authelia printed a random password that is not 16 printable ASCII characters"},
      {"no password line", "Digest: x\n", "", "",
       "could not parse random password from authelia output: Digest: x\n"},
      {"no digest", "Random Password: abcdEFGH12345678\nno marker\n", "", "",
       "could not parse hash from authelia output: no marker\n"},
  };
  for (const auto& c : cases) {
    auto placeholder = parseRandomPlaceholder(c.output);
    if (c.password.empty()) {
      ASSERT_FALSE(placeholder) << c.name;
      EXPECT_EQ(placeholder.error().message(), c.error) << c.name;
      // The error may quote the program's output, but not the password line: in the case without a
      // digest only "no marker" is left of the two lines.
      EXPECT_EQ(placeholder.error().message().find("abcdEFGH"), std::string::npos) << c.name;
      // A failed result holds no placeholder, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(placeholder) << c.name << ": " << placeholder.error().message();
    EXPECT_EQ(placeholder->password, c.password) << c.name;
    EXPECT_EQ(placeholder->digest, c.digest) << c.name;
  }
}

// Arguments of a running process can be read in the process list, so the password is drawn by the
// program and comes back on its standard output. The recorded arguments show that only the length
// and the permitted characters are passed in.
TEST(MakePlaceholder, AsksAutheliaForARandomPasswordSoNoneIsInItsArguments) {
  TempDir dir;
  const std::string program =
      executable(dir, "authelia",
                 "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.args\"\n"
                 "echo 'Random Password: Abcdefgh1234567!'\necho 'Digest: $argon2id$x'\n");
  auto placeholder = placeholderOf(program);
  ASSERT_TRUE(placeholder) << placeholder.error().message();
  EXPECT_EQ(placeholder->password, "Abcdefgh1234567!");
  EXPECT_EQ(placeholder->digest, "$argon2id$x");
  EXPECT_EQ(testing::readAll(program + ".args"),
            "crypto|hash|generate|argon2|--random|--random.length|16|--random.characters|" +
                std::string(kPasswordAlphabet) + "|--no-confirm|--config|/dev/null|");
}

TEST(MakePlaceholder, TheStandInMakesPasswordsOfTheAlphabet) {
  TempDir dir;
  const std::string program = standIn(dir, "authelia", "");
  for (int i = 0; i < 3; ++i) {
    auto placeholder = placeholderOf(program);
    ASSERT_TRUE(placeholder) << placeholder.error().message();
    ASSERT_EQ(placeholder->password.size(), kPlaceholderLength);
    for (const char c : placeholder->password) {
      EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
    }
    // Only the cost parameters are compared, because the salt and hash after them differ from run
    // to run.
    EXPECT_TRUE(placeholder->digest.starts_with("$argon2id$v=19$m=4096,t=1,p=1$"))
        << placeholder->digest;
  }
  const std::string calls = testing::readAll(program + ".calls");
  // The fallback would also yield valid passwords, so the recorded calls are what proves that
  // --random was used.
  EXPECT_EQ(calls.find("--password"), std::string::npos) << calls;
}

TEST(MakePlaceholder, AnAutheliaThatRefusesRandomGetsPasswordsWithOneWarning) {
  TempDir dir;
  const std::string program = standIn(dir, "authelia", "STANDIN_AUTHELIA_RANDOM=unknown");
  // Shared by all the threads, because the refusal is remembered in the Program; one for each call
  // would warn and try --random each time.
  const Program authelia(program, 1);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  std::atomic<int> made = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The second round matters: by then the thread's own first call has met the refusal or known
      // of it, so it must go straight to --password.
      for (int k = 0; k < 2; ++k) {
        auto placeholder = makePlaceholder(authelia);
        // Threads only count their successes; the expectations are checked after the join, with 4
        // threads times 2 rounds giving 8.
        if (placeholder && placeholder->password.size() == kPlaceholderLength) ++made;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(made, 8);
  // One line, saying why, however many calls learned it at the same time.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("refuses --random (unknown flag)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("process list"), std::string::npos) << logged;
  // Only the calls made before the first refusal was learned asked for --random.
  const std::string calls = testing::readAll(program + ".calls");
  std::size_t randomCalls = 0;
  std::size_t passwordCalls = 0;
  // Visits each "argon2 --" in the recorded calls and tells by the option after it which kind of
  // call it was. The blank at the end of both compared texts makes them match whole options.
  // Stepping at by one moves past the match just found, without which the loop would find it for
  // ever.
  for (std::size_t at = 0; (at = calls.find("argon2 --", at)) != std::string::npos; ++at) {
    if (calls.compare(at, 16, "argon2 --random ") == 0) ++randomCalls;
    if (calls.compare(at, 18, "argon2 --password ") == 0) ++passwordCalls;
  }
  // Each of the 8 placeholders needs one --password call in the end, whether or not its call tried
  // --random first.
  EXPECT_EQ(passwordCalls, 8U) << calls;
  EXPECT_GE(randomCalls, 1U) << calls;
  EXPECT_LE(randomCalls, 4U) << calls;  // at most one per thread, and only at first

  // Learned for the life of the Program: nothing more is logged.
  ::testing::internal::CaptureStderr();
  // A ninth placeholder from the same Program, made after the refusal is known, so the captured
  // output must stay empty.
  ASSERT_TRUE(makePlaceholder(authelia));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MakePlaceholder, FailuresReadAsThoseOfTheHashCommandWithoutAnyPassword) {
  TempDir dir;
  const std::string failing = executable(
      dir, "failing",
      "#!/bin/sh\necho 'Random Password: Abcdefgh1234567!'\necho 'Digest: $x'\necho oops >&2\n"
      "exit 1\n");
  // The script prints three lines, but the message holds two: the password line is cut out before
  // the output is quoted.
  EXPECT_EQ(placeholderOf(failing).error().message(),
            "authelia crypto failed: exit status 1, output: Digest: $x\noops\n");
  const std::string silent = executable(dir, "silent", "#!/bin/sh\necho 'no marker'\n");
  // This output lacks both lines, and the error names the missing hash, so the digest is looked
  // for before the password.
  EXPECT_EQ(placeholderOf(silent).error().message(),
            "could not parse hash from authelia output: no marker\n");
  EXPECT_EQ(placeholderOf(dir / "missing").error().message(),
            "authelia crypto failed: fork/exec " + (dir / "missing") +
                ": no such file or directory, output: ");
  // Another refusal than of --random is an ordinary failure, not a reason to fall back.
  const std::string refusing =
      executable(dir, "refusing", "#!/bin/sh\necho 'Error: unknown flag: --config' >&2\nexit 1\n");
  // The text has "unknown flag" in it, but for --config. Retrying with --password would put a
  // password in the arguments without curing the cause, so the error is passed on.
  EXPECT_EQ(placeholderOf(refusing).error().message(),
            "authelia crypto failed: exit status 1, output: Error: unknown flag: --config\n");
}

TEST(WithoutPlaceholder, CutsEveryOccurrenceInEitherForm) {
  // The second case holds the URL-encoded form, where < is %3C, > is %3E and ! is %21. Adjacent
  // occurrences are both replaced, and an empty placeholder leaves the text alone, since an empty
  // search text would match at every position.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"output: Abc<d>! and Abc<d>! again", "Abc<d>!",
       "output: [placeholder] and [placeholder] again"},
      {"URL form Abc%3Cd%3E%21 too", "Abc<d>!", "URL form [placeholder] too"},
      {"Abc<d>!Abc<d>!", "Abc<d>!", "[placeholder][placeholder]"},
      {"nothing of it", "Abc<d>!", "nothing of it"},
      {"kept as it is", "", "kept as it is"},
  };
  for (const auto& [text, placeholder, cleaned] : cases) {
    EXPECT_EQ(withoutPlaceholder(text, placeholder), cleaned) << text;
  }
}

// A program that repeats the password it was given, or the one it drew, in
// its error: the error that leaves makePlaceholder (for an answer, an audit
// row, a log) holds neither form of it.
TEST(MakePlaceholder, APlaceholderTheProgramRepeatsNeverLeavesWithItsError) {
  // The empty setting takes the --random path and the other one the --password fallback, so a
  // password drawn by the program and one passed to it are both covered.
  for (const std::string random : {"", "STANDIN_AUTHELIA_RANDOM=unknown"}) {
    TempDir dir;
    const std::string program =
        standIn(dir, random.empty() ? "echoing" : "echoing-old",
                "STANDIN_AUTHELIA_MODE=echo STANDIN_LOG_DIR=" + dir.path() + " " + random);
    ::testing::internal::CaptureStderr();
    const auto made = placeholderOf(program);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(made) << random;
    const std::string echoed = testing::readAll(dir / "echoed.log");
    // One password and one further character: the program wrote exactly one, so the text cut out
    // below is the one that its error repeated.
    ASSERT_EQ(echoed.size(), kPlaceholderLength + 1) << random;
    const std::string password = echoed.substr(0, kPlaceholderLength);
    const std::string& message = made.error().message();
    EXPECT_EQ(message.find(password), std::string::npos) << message;
    // Checking only that the password is absent would also pass if the whole message had been
    // dropped. The two marks show that the sentence survived with both occurrences replaced.
    EXPECT_NE(message.find("Error: the password '[placeholder]' ([placeholder]) is refused"),
              std::string::npos)
        << message;
    EXPECT_TRUE(message.starts_with("authelia crypto failed: exit status 1, output: ")) << message;
  }
}

// 12 threads take a slot 20 times each, 240 times in all, while inside counts the holders and most
// keeps the highest count seen.
TEST(HashSlots, NoMoreRunsAtOnceThanTheLimit) {
  HashSlots slots(3);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        // Held until the end of the loop body, so inside is lowered before the slot is given back.
        // In the other order a waiting thread could enter first and the count would read 4.
        const HashSlots::Slot slot = slots.acquire();
        const int now = ++inside;
        int seen = most;
        // Raises most to now without losing a higher value from another thread. A failed exchange
        // loads the current value into seen: with now at 3 and seen at 2, if another thread stores
        // 3 first, seen becomes 3 and the loop ends.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Keeps the slot busy long enough for the threads to overlap; without it the count might
        // never reach 3.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Equality checks both sides: the limit is never exceeded, and the slots do let 3 holders in at
  // once instead of running one by one.
  EXPECT_EQ(most, 3);
  EXPECT_EQ(slots.limit(), 3U);
  slots.setLimit(0);
  EXPECT_EQ(slots.limit(), 1U);  // never none: that would wait for ever
}

}  // namespace
}  // namespace quorvane::authelia
