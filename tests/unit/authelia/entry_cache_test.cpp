#include "authelia/entry_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "authelia/users_state.hpp"
#include "platform/sip_hash.hpp"
#include "scalar_cases.hpp"
#include "users_support.hpp"

namespace quorvane::authelia {
namespace {

using testing::appendingTo;
using testing::makeUser;

// The views of users, their groups kept in groups.
std::vector<UserView> viewsOf(const std::vector<UserEntry>& users,
                              std::vector<std::vector<std::string_view>>& groups) {
  groups.clear();
  groups.reserve(users.size());
  std::vector<UserView> views;
  for (const UserEntry& user : users) {
    groups.emplace_back(user.groups.begin(), user.groups.end());
    views.push_back({user.username, user.displayName, user.password, user.email, groups.back(),
                     user.disabled, &user.attributes});
  }
  return views;
}

// Writes users through the cache, as a sync does, and returns the text.
std::string writeThrough(EntryCache& cache, const std::vector<UserEntry>& users) {
  std::vector<std::vector<std::string_view>> groups;
  const std::vector<UserView> views = viewsOf(users, groups);
  std::string text;
  auto written = cache.write(views, naturalOrder(views), appendingTo(text));
  EXPECT_TRUE(written);
  return text;
}

// Texts of every form the writer has (plain, quoted, literal blocks, bytes
// that are no UTF-8), for fields and names.
std::string pickText(std::mt19937& random) {
  const auto& cases = testing::scalarCases();
  return cases[random() % cases.size()].text;
}

// Random changes of every kind a sync meets, the cache's text compared with
// a full write after each round: the bytes are always the same, and the
// users that did not change are taken from the cache.
TEST(EntryCache, GivesTheFullWritersBytesAfterAnyChanges) {
  std::mt19937 random(20261214);
  std::vector<UserEntry> users;
  for (int i = 0; i < 300; ++i) {
    users.push_back(makeUser("user" + std::to_string(i), "User " + std::to_string(i),
                             "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$" + std::to_string(i),
                             "u" + std::to_string(i) + "@example.org", {"staff", "dev"}));
  }
  EntryCache cache;
  EXPECT_EQ(writeThrough(cache, users), writeUsersFile(users));
  EXPECT_EQ(cache.reusedLastTime(), 0U);
  for (int round = 0; round < 200; ++round) {
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      UserEntry& user = users[random() % users.size()];
      switch (random() % 10) {
        case 0:
          user.displayName = pickText(random);
          break;
        case 1:
          user.password = "$argon2id$new" + std::to_string(random());
          break;
        case 2:
          user.email = pickText(random);
          break;
        case 3:
          user.groups.push_back(pickText(random));
          break;
        case 4:
          user.groups.clear();
          break;
        case 5:
          user.disabled = !user.disabled;
          break;
        case 6:
          user.attributes.setText(AttributeText::kNickname, pickText(random));
          break;
        case 7:
          user.username = pickText(random) + std::to_string(random());
          break;  // a rename
        case 8:
          if (users.size() > 2)
            users.erase(users.begin() + static_cast<long>(random() % users.size()));
          break;
        default:
          users.push_back(makeUser("new" + std::to_string(random()), pickText(random)));
      }
    }
    const std::string expected = writeUsersFile(users);
    ASSERT_EQ(writeThrough(cache, users), expected) << "round " << round;
    const auto withAttributes = static_cast<std::size_t>(
        std::count_if(users.begin(), users.end(),
                      [](const UserEntry& user) { return !user.attributes.empty(); }));
    EXPECT_GE(cache.reusedLastTime() + static_cast<std::size_t>(changes) + withAttributes,
              users.size())
        << "round " << round;
    // The same users again: every entry without attributes is taken over.
    ASSERT_EQ(writeThrough(cache, users), expected) << "round " << round;
  }
  // What the cache holds stays near the file's size, however much changed.
  EXPECT_LE(cache.heldBytes(), 2 * writeUsersFile(users).size() + (std::size_t{1} << 20));
}

// A field's end is part of what a user is: moving a character from one field
// to the next, or a group into two, is a change.
TEST(EntryCache, FieldBoundariesCount) {
  EntryCache cache;
  std::vector<UserEntry> users = {makeUser("a", "bc", "d", "e", {"fg"})};
  EXPECT_EQ(writeThrough(cache, users), writeUsersFile(users));
  const std::vector<std::vector<UserEntry>> variants = {
      {makeUser("a", "b", "cd", "e", {"fg"})},
      {makeUser("a", "bc", "d", "e", {"f", "g"})},
      {makeUser("a", "bc", "d", "e", {"fg"}, true)},
      {makeUser("ab", "c", "d", "e", {"fg"})},
  };
  for (const auto& variant : variants) {
    EXPECT_EQ(writeThrough(cache, variant), writeUsersFile(variant));
    EXPECT_EQ(cache.reusedLastTime(), 0U);
  }
}

// A failed write leaves the cache as it was: the next write still gives the
// full writer's bytes and takes the kept entries.
TEST(EntryCache, AFailedWriteKeepsThePreviousEntries) {
  std::vector<UserEntry> users;
  for (int i = 0; i < 5000; ++i) users.push_back(makeUser("user" + std::to_string(i), "User"));
  EntryCache cache;
  writeThrough(cache, users);
  users[10].displayName = "Changed";
  std::vector<std::vector<std::string_view>> groups(users.size());
  std::vector<UserView> views;
  for (std::size_t i = 0; i < users.size(); ++i) {
    views.push_back({users[i].username, users[i].displayName, users[i].password, users[i].email,
                     groups[i], false, nullptr});
  }
  int calls = 0;
  auto failed = cache.write(views, naturalOrder(views), [&calls](std::string_view) {
    return ++calls == 2 ? platform::Status(platform::Error("disk full")) : platform::success();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(writeThrough(cache, users), writeUsersFile(users));
  EXPECT_EQ(cache.reusedLastTime(), users.size() - 1);
}

// Changes given user by user (as a sync that knows which rows changed gives
// them) write what a full write of all users writes, and the state entries
// are those of every user of the file; a full write after them takes their
// entries too.
TEST(EntryCache, WritingOnlyTheChangedUsersGivesTheFullWritersBytesAndState) {
  std::mt19937 random(20270105);
  std::vector<UserEntry> users;
  for (int i = 0; i < 300; ++i) {
    users.push_back(makeUser("user" + std::to_string(i), "User " + std::to_string(i),
                             "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$" + std::to_string(i),
                             "u" + std::to_string(i) + "@example.org", {"staff", "dev"}));
  }
  EntryCache cache;
  EXPECT_FALSE(cache.holdsAFile());
  EXPECT_FALSE(cache.writeChanged({}, [](std::string_view) { return platform::success(); }));
  writeThrough(cache, users);
  EXPECT_TRUE(cache.holdsAFile());
  for (int round = 0; round < 200; ++round) {
    // The users as they were, to find the ones gone.
    std::vector<std::string> before;
    for (const UserEntry& user : users) before.push_back(user.username);
    std::vector<std::string> touched;
    const int changes = 1 + static_cast<int>(random() % 5);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = random() % users.size();
      UserEntry& user = users[at];
      switch (random() % 8) {
        case 0:
          user.displayName = pickText(random);
          break;
        case 1:
          user.password = "$argon2id$new" + std::to_string(random());
          break;
        case 2:
          user.groups = {pickText(random)};
          break;
        case 3:
          user.disabled = !user.disabled;
          break;
        case 4:
          user.attributes.setText(AttributeText::kNickname, pickText(random));
          break;
        case 5:
          if (users.size() > 2) {
            touched.push_back(user.username);
            users.erase(users.begin() + static_cast<long>(at));
            continue;
          }
          break;
        case 6:
          touched.push_back(user.username);  // a rename: one gone, one new
          user.username = pickText(random) + std::to_string(random());
          break;
        default:
          users.push_back(makeUser("new" + std::to_string(random()), pickText(random)));
          touched.push_back(users.back().username);
          continue;
      }
      touched.push_back(user.username);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<std::vector<std::string_view>> groups;
    const std::vector<UserView> views = viewsOf(users, groups);
    std::vector<EntryCache::Change> given;
    for (const std::string& name : touched) {
      const auto found = std::find_if(views.begin(), views.end(),
                                      [&](const UserView& view) { return view.username == name; });
      given.push_back({name, found == views.end() ? std::nullopt : std::optional(*found)});
    }
    EXPECT_EQ(cache.usersAfter(given), users.size()) << "round " << round;
    std::string text;
    ASSERT_TRUE(cache.writeChanged(given, appendingTo(text)));
    ASSERT_EQ(text, writeUsersFile(users)) << "round " << round;
    EXPECT_EQ(cache.users(), users.size());
    EXPECT_EQ(cache.stateEntries(), UsersState::of("/u.yml", views).entries) << "round " << round;
    EXPECT_GE(cache.reusedLastTime() + touched.size(), users.size()) << "round " << round;
    if (round % 50 == 49) {
      ASSERT_EQ(writeThrough(cache, users), writeUsersFile(users)) << "round " << round;
      EXPECT_EQ(cache.stateEntries(), UsersState::of("/u.yml", views).entries);
    }
  }
  EXPECT_LE(cache.heldBytes(), 2 * writeUsersFile(users).size() + (std::size_t{1} << 20));
}

// A failed write of the changed users keeps the entries as they were.
TEST(EntryCache, AFailedWriteOfTheChangedUsersKeepsThePreviousEntries) {
  std::vector<UserEntry> users;
  for (int i = 0; i < 3000; ++i) users.push_back(makeUser("user" + std::to_string(i), "User"));
  EntryCache cache;
  writeThrough(cache, users);
  const auto stateBefore = cache.stateEntries();
  UserEntry changed = makeUser("user7", "Changed");
  std::vector<std::string_view> noGroups;
  const UserView view{
      changed.username, changed.displayName, changed.password, changed.email, noGroups, false,
      nullptr};
  int calls = 0;
  auto failed =
      cache.writeChanged({{"user7", view}, {"user8", std::nullopt}}, [&calls](std::string_view) {
        return ++calls == 2 ? platform::Status(platform::Error("full")) : platform::success();
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(cache.users(), users.size());
  EXPECT_EQ(cache.stateEntries(), stateBefore);
  std::string text;
  ASSERT_TRUE(cache.writeChanged({}, appendingTo(text)));
  EXPECT_EQ(text, writeUsersFile(users));
}

TEST(EntryCache, NoUsers) {
  EntryCache cache;
  writeThrough(cache, {makeUser("a")});
  EXPECT_EQ(writeThrough(cache, {}), "users: {}\n");
  EXPECT_EQ(writeThrough(cache, {makeUser("a")}), writeUsersFile({makeUser("a")}));
  EXPECT_EQ(cache.reusedLastTime(), 0U);
}

constexpr std::string_view kWriter = "0123456789abcdef";

// What a start does with a file: the users read back from the text, each
// added to a seeder (kept unless keep says otherwise), and the text checked
// against the seal.
std::optional<EntryCache> seedFrom(const std::string& text, const SealKey& key, std::uint64_t seal,
                                   std::string_view writer = kWriter,
                                   const std::function<bool(const UserEntry&)>& keep = {}) {
  auto read = readUsersFile(text);
  EXPECT_TRUE(read) << read.error().message();
  if (!read) return std::nullopt;
  EntryCache::Seeder seeder(key, std::string(writer));
  for (const UserEntry& user : *read) {
    std::vector<std::string_view> groups(user.groups.begin(), user.groups.end());
    seeder.add({user.username, user.displayName, user.password, user.email, groups, user.disabled,
                &user.attributes},
               !keep || keep(user));
  }
  return std::move(seeder).finish(text, seal);
}

// A cache seeded from a file it sealed holds that file's entries as they are:
// writing the same users again copies every one, and the next writes, of
// the changed users alone or of every user, give the full writer's bytes.
TEST(EntrySeeder, TakesTheEntriesOfAFileTheSealVouchesFor) {
  std::vector<UserEntry> users;
  for (int i = 0; i < 500; ++i) {
    users.push_back(makeUser(
        "user" + std::to_string(i), testing::scalarCases()[i % testing::scalarCases().size()].text,
        "$argon2id$" + std::to_string(i), "u@example.org", {"a", "b"}, i % 7 == 0));
  }
  users[3].attributes.setText(AttributeText::kNickname, "nick");
  const SealKey key = platform::randomSipKey();
  EntryCache first;
  first.setSealKey(key);
  const std::string text = writeThrough(first, users);
  const std::uint64_t seal = first.seal(kWriter);

  auto seeded = seedFrom(text, key, seal);
  ASSERT_TRUE(seeded);
  // Entries with attributes are never kept.
  EXPECT_EQ(seeded->users(), users.size() - 1);
  std::vector<std::vector<std::string_view>> groups;
  std::vector<UserView> views = viewsOf(users, groups);
  std::string again;
  ASSERT_TRUE(seeded->writeChanged({{users[3].username, views[3]}}, [&again](std::string_view p) {
    again.append(p);
    return platform::success();
  }));
  EXPECT_EQ(again, text);
  EXPECT_EQ(seeded->reusedLastTime(), users.size() - 1);
  EXPECT_EQ(seeded->stateEntries(), UsersState::of("/u.yml", views).entries);
  EXPECT_EQ(seeded->seal(kWriter), seal);

  auto full = seedFrom(text, key, seal);
  ASSERT_TRUE(full);
  users[10].displayName = "Changed";
  EXPECT_EQ(writeThrough(*full, users), writeUsersFile(users));
  EXPECT_EQ(full->reusedLastTime(), users.size() - 2);
}

// Nothing but the very file the seal was made of, read back as it was
// written, by the program that wrote it, under the key it was sealed with,
// gives a cache: a file edited in any way (even one that reads back as the
// same users), entries split elsewhere, users read back otherwise, another
// writer, key or seal are refused.
TEST(EntrySeeder, RefusesAnythingButTheSealedFile) {
  std::vector<UserEntry> users = {makeUser("alice", "Alice", "$a$", "a@x.org", {"dev"}),
                                  makeUser("bob", "Bob", "$b$", "b@x.org", {}),
                                  makeUser("carol", "Carol", "$c$", "c@x.org", {"x", "z"})};
  const SealKey key = platform::randomSipKey();
  EntryCache cache;
  cache.setSealKey(key);
  const std::string text = writeThrough(cache, users);
  const std::uint64_t seal = cache.seal(kWriter);
  ASSERT_TRUE(seedFrom(text, key, seal));

  const auto edited = [&text](std::string_view from, std::string_view to) {
    std::string copy = text;
    const auto at = copy.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    copy.replace(at, from.size(), to);
    return copy;
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a key the reader skips",
       edited("        email: b@x.org\n", "        email: b@x.org\n        note: x\n")},
      {"a comment", edited("    bob:\n", "    bob: # hand\n")},
      {"another quoting that reads the same", edited("displayname: Bob", "displayname: 'Bob'")},
      {"a false flag written out",
       edited("        email: c@x.org\n", "        email: c@x.org\n        disabled: false\n")},
      {"a field moved", edited("        displayname: Alice\n        password: $a$\n",
                               "        password: $a$\n        displayname: Alice\n")},
      {"another digest", edited("$b$", "$B$")},
      {"a comment after the last entry", text + "# end\n"},
      {"another key after the users", text + "other: 1\n"},
      {"a comment first", "# users\n" + text},
      {"other indentation",
       edited("    carol:\n        displayname: Carol\n        password: $c$\n"
              "        email: c@x.org\n        groups:\n            - x\n"
              "            - z\n",
              "    carol:\n      displayname: Carol\n      password: $c$\n"
              "      email: c@x.org\n      groups:\n        - x\n        - z\n")},
  };
  for (const auto& [what, file] : files) {
    EXPECT_FALSE(seedFrom(file, key, seal)) << what;
  }
  EXPECT_FALSE(seedFrom(text, key, seal, "fedcba9876543210")) << "another program's seal";
  EXPECT_FALSE(seedFrom(text, key, seal, "")) << "a program without a build ID";
  EXPECT_FALSE(seedFrom(text, platform::randomSipKey(), seal)) << "another key";
  EXPECT_FALSE(seedFrom(text, key, seal ^ 1)) << "another seal";

  // The users read back otherwise than they were written (the text the
  // same): another display name, groups split elsewhere.
  for (const auto& [field, change] :
       std::vector<std::pair<std::string, std::function<void(UserEntry&)>>>{
           {"display name", [](UserEntry& u) { u.displayName = "Bobby"; }},
           {"groups", [](UserEntry& u) { u.groups = {"x,z"}; }},
           {"disabled", [](UserEntry& u) { u.disabled = true; }}}) {
    auto read = readUsersFile(text);
    ASSERT_TRUE(read);
    EntryCache::Seeder seeder(key, std::string(kWriter));
    for (UserEntry& user : *read) {
      if (user.username == (field == "groups" ? "carol" : "bob")) change(user);
      std::vector<std::string_view> groups(user.groups.begin(), user.groups.end());
      seeder.add({user.username, user.displayName, user.password, user.email, groups, user.disabled,
                  &user.attributes},
                 true);
    }
    EXPECT_FALSE(std::move(seeder).finish(text, seal)) << field;
  }
}

// Random changes, some written through a cache that a start seeded from the
// last file (a random part of its users kept, as when some rows differ from
// the file), the others through the cache that wrote it: every file is the
// full writer's, and the seal of each is what a start finds again.
TEST(EntrySeeder, EveryFileAfterASeededStartIsTheFullWriters) {
  std::mt19937 random(20270106);
  std::vector<UserEntry> users;
  for (int i = 0; i < 200; ++i) {
    users.push_back(makeUser("user" + std::to_string(i), pickText(random),
                             "$argon2id$" + std::to_string(i), pickText(random),
                             {pickText(random), "dev"}));
  }
  const SealKey key = platform::randomSipKey();
  auto cache = std::make_unique<EntryCache>();
  cache->setSealKey(key);
  std::string text = writeThrough(*cache, users);
  std::size_t starts = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> touched;
    for (int c = 1 + static_cast<int>(random() % 3); c > 0; --c) {
      UserEntry& user = users[random() % users.size()];
      touched.push_back(user.username);
      switch (random() % 5) {
        case 0:
          user.displayName = pickText(random);
          break;
        case 1:
          user.email = pickText(random);
          break;
        case 2:
          user.groups = {pickText(random), pickText(random)};
          break;
        case 3:
          user.attributes.setText(AttributeText::kNickname, pickText(random));
          break;
        default:
          user.attributes = {};
      }
    }
    std::vector<std::string> others;  // the users a start does not keep
    if (random() % 3 == 0) {
      // A start: the file read back, a few users' entries not kept.
      const std::uint64_t seal = cache->seal(kWriter);
      auto seeded = seedFrom(text, key, seal, kWriter, [&](const UserEntry& user) {
        // Entries with attributes are never kept either.
        const bool keep = user.attributes.empty() && random() % 10 != 0;
        if (!keep) others.push_back(user.username);
        return keep;
      });
      ASSERT_TRUE(seeded) << "round " << round;
      cache = std::make_unique<EntryCache>(std::move(*seeded));
      ++starts;
    }
    touched.insert(touched.end(), others.begin(), others.end());
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<std::vector<std::string_view>> groups;
    const std::vector<UserView> views = viewsOf(users, groups);
    if (random() % 4 == 0) {
      text = writeThrough(*cache, users);
    } else {
      std::vector<EntryCache::Change> given;
      for (const std::string& name : touched) {
        const auto found = std::find_if(views.begin(), views.end(),
                                        [&](const UserView& v) { return v.username == name; });
        given.push_back({name, *found});
      }
      text.clear();
      ASSERT_TRUE(cache->writeChanged(given, appendingTo(text)));
    }
    ASSERT_EQ(text, writeUsersFile(users)) << "round " << round;
    EXPECT_EQ(cache->stateEntries(), UsersState::of("/u.yml", views).entries) << "round " << round;
  }
  EXPECT_GT(starts, 30U);
}

}  // namespace
}  // namespace quorvane::authelia
