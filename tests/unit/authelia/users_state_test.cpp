#include "authelia/users_state.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvane::authelia {
namespace {

std::vector<UserEntry> someUsers() {
  return {{"alice", "Alice", "$a$", "a@x", {}, false}, {"bob", "Bob", "$b$", "b@x", {"g"}, true}};
}

TEST(UsersState, RemembersWhichPairsWereWritten) {
  const auto state = UsersState::of("/u.yml", someUsers());
  EXPECT_TRUE(state.wrote("alice", "$a$"));
  EXPECT_TRUE(state.wrote("bob", "$b$"));
  EXPECT_FALSE(state.wrote("alice", "$b$"));
  EXPECT_FALSE(state.wrote("carol", "$a$"));
  EXPECT_FALSE(state.wrote(std::string_view("alice\0", 6), "$a$"));
}

TEST(UsersState, SavesAndLoadsForTheSameUsersFileOnly) {
  testing::TempDir dir;
  auto state = UsersState::of(dir / "users.yml", someUsers());
  state.fingerprint = fingerprintOf("users: {}\n");
  ASSERT_TRUE(saveUsersState(dir / "q.db-users-state", state));
  const auto loaded = loadUsersState(dir / "q.db-users-state", dir / "users.yml");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->fingerprint, state.fingerprint);
  EXPECT_EQ(loaded->entries, state.entries);
  EXPECT_FALSE(loadUsersState(dir / "q.db-users-state", dir / "other.yml"));
  EXPECT_FALSE(loadUsersState(dir / "missing", dir / "users.yml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "q.db-users-state.tmp"));
}

TEST(UsersState, APartialFileIsNoState) {
  testing::TempDir dir;
  ASSERT_TRUE(saveUsersState(dir / "s", UsersState::of(dir / "u.yml", someUsers())));
  const std::string whole = testing::readAll(dir / "s");
  for (size_t cut : {size_t{0}, size_t{10}, whole.size() - 1}) {
    dir.write("s", whole.substr(0, cut));
    EXPECT_FALSE(loadUsersState(dir / "s", dir / "u.yml")) << cut;
  }
}

TEST(UsersState, MergedCoversBoth) {
  const auto old = UsersState::of("/u.yml", someUsers());
  auto next =
      UsersState::of("/u.yml", std::vector<UserEntry>{{"carol", "C", "$c$", "c@x", {}, false}});
  next.fingerprint = fingerprintOf("x");
  const auto both = next.merged(old);
  EXPECT_TRUE(both.wrote("alice", "$a$"));
  EXPECT_TRUE(both.wrote("carol", "$c$"));
  EXPECT_EQ(both.fingerprint, next.fingerprint);
  EXPECT_EQ(both.entries.size(), 3u);
}

TEST(Fingerprint, TellsAnyChangeFromTheSameText) {
  testing::TempDir dir;
  const std::string text = "users:\n    alice:\n        password: $a$\n";
  dir.write("u.yml", text);
  EXPECT_EQ(fileFingerprint(dir / "u.yml"), fingerprintOf(text));
  EXPECT_NE(fingerprintOf(text), fingerprintOf(text + " "));
  std::string changed = text;
  changed[25] = 'x';
  EXPECT_NE(fingerprintOf(text), fingerprintOf(changed));
  EXPECT_FALSE(fileFingerprint(dir / "missing"));
}

// The users file is fingerprinted piece by piece while it is written; pieces
// of any size, aligned to its 8-byte words or not, give the whole text's.
TEST(Fingerprint, PiecesOfAnySizeGiveTheWholeTextsFingerprint) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "user" + std::to_string(i) + ":\n";
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13},
                                 std::size_t{64}, text.size()}) {
    FingerprintBuilder builder;
    for (std::size_t at = 0; at < text.size(); at += step) builder.add(text.substr(at, step));
    EXPECT_EQ(builder.finish(), fingerprintOf(text)) << "pieces of " << step;
  }
}

}  // namespace
}  // namespace quorvane::authelia
