#include "authelia/users_state.hpp"

#include <gtest/gtest.h>

#include "authelia/users_support.hpp"
#include "test_support.hpp"

namespace quorvane::authelia {
namespace {

std::vector<UserEntry> someUsers() {
  return {{"alice", "Alice", "$a$", "a@x", {}, false, {}},
          {"bob", "Bob", "$b$", "b@x", {"g"}, true, {}}};
}

TEST(UsersState, RemembersWhichPairsWereWritten) {
  const auto state = UsersState::of("/u.yml", someUsers());
  EXPECT_TRUE(state.wrote("alice", "$a$"));
  EXPECT_TRUE(state.wrote("bob", "$b$"));
  EXPECT_FALSE(state.wrote("alice", "$b$"));
  EXPECT_FALSE(state.wrote("carol", "$a$"));
  EXPECT_FALSE(state.wrote(std::string_view("alice\0", 6), "$a$"));
}

TEST(UsersState, AnOlderBuildsStateFileIsRead) {
  auto state = UsersState::of("/srv/users.yml", someUsers());
  state.fingerprint = fingerprintOf("users: {}\n");
  const auto parsed = parseLegacyUsersState(testing::legacyStateText(state));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, state);
  EXPECT_EQ(legacyUsersStatePath("/var/lib/q.db"), "/var/lib/q.db-users-state");
}

// A state file that cannot be trusted is no state: the start must not take
// in entries it cannot tell from ours.
TEST(UsersState, APartialDamagedOrOlderFileIsUntrusted) {
  const std::string whole = testing::legacyStateText(UsersState::of("/u.yml", someUsers()));
  std::vector<std::string> untrusted;
  for (size_t cut : {size_t{0}, size_t{10}, whole.size() - 1})
    untrusted.push_back(whole.substr(0, cut));
  std::string older = whole;
  older.replace(0, std::string("quorvane users-state 2").size(), "quorvane users-state 1");
  untrusted.push_back(older);
  std::string damaged = whole;
  damaged[damaged.size() - 3] = 'g';
  untrusted.push_back(damaged);
  std::string unsorted = testing::legacyStateText(UsersState{"/u.yml", {}, {2, 1}});
  untrusted.push_back(unsorted);
  for (const std::string& text : untrusted) EXPECT_FALSE(parseLegacyUsersState(text)) << text;
}

// The entries are the same in every build, and the same as the state files
// of older builds held: pinned values, so that a change of the hash (which
// would make every saved state wrong) fails here.
TEST(UsersState, EntryHashesAreFixed) {
  const auto state =
      UsersState::of("/u.yml", std::vector<UserEntry>{{"alice", "", "$a$", "", {}, false, {}}});
  EXPECT_EQ(state.entries, std::vector<std::uint64_t>{0xd2ed49f328b302f9ULL});
}

TEST(UsersState, MergedCoversBoth) {
  const auto old = UsersState::of("/u.yml", someUsers());
  auto next =
      UsersState::of("/u.yml", std::vector<UserEntry>{{"carol", "C", "$c$", "c@x", {}, false, {}}});
  next.fingerprint = fingerprintOf("x");
  const auto both = next.merged(old);
  EXPECT_TRUE(both.wrote("alice", "$a$"));
  EXPECT_TRUE(both.wrote("carol", "$c$"));
  EXPECT_EQ(both.fingerprint, next.fingerprint);
  EXPECT_EQ(both.entries.size(), 3u);
  EXPECT_EQ(both.entriesNotIn(next), old.entries);
  EXPECT_TRUE(next.entriesNotIn(both).empty());
}

TEST(Fingerprint, TellsAnyChangeFromTheSameText) {
  quorvane::testing::TempDir dir;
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
  // A short piece, then the rest in one: the rest starts inside a word.
  FingerprintBuilder builder;
  builder.add(text.substr(0, 7));
  builder.add(text.substr(7));
  EXPECT_EQ(builder.finish(), fingerprintOf(text));
}

// Saved states hold fingerprints and entry hashes: their values for a given
// text never change between builds (FNV-1a over little-endian 8-byte words
// in four lanes, or one for entries, the last block padded with zero bytes).
TEST(Fingerprint, ValueIsFixed) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "user" + std::to_string(i) + ":\n";
  EXPECT_EQ(fingerprintOf(text), (Fingerprint{2590, 0xcad71b1b988b5befULL}));
  EXPECT_EQ(fingerprintOf(""), (Fingerprint{0, 0xf7973b6e20c97451ULL}));
  LaneHash<1> oneLane;
  oneLane.add(text);
  EXPECT_EQ(oneLane.finish(), (Fingerprint{2590, 0x4609edb6e107516dULL}));
}

// Two texts of one length that differ in one word differ, whichever lane
// the word falls in.
TEST(Fingerprint, EveryWordCountsInEveryLane) {
  const std::string text(200, 'a');
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string changed = text;
    changed[at] = 'b';
    EXPECT_NE(fingerprintOf(changed), fingerprintOf(text)) << at;
  }
}

}  // namespace
}  // namespace quorvane::authelia
