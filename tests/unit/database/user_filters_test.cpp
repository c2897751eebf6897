#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "database/sql_functions.hpp"
#include "database/users.hpp"
#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::initQuietly;
using testing::TempDir;

class UserFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = initQuietly(dir_ / "q.db");
    // The values are picked for their edges: dev is the start of devops, two group names contain
    // commas, one group name is empty, a username holds the SQL wildcards % and _, and É tests
    // case folding outside ASCII.
    const std::vector<UserFields> users = {
        {"alice", "Alice Example", "alice@example.org", "h", R"(["admins","dev"])", false},
        {"bob", "Bob", "bob@CORP.example", "h", "[]", true},
        {"chloe", "Chloé Dubois", "c@example.org", "h", R"(["devops"])", false},
        {"ÉMILE", "Émile", "e@example.org", "h", R"(["a, b", "g,admins"])", false},
        {"100%_sure", "Percent", "p@example.org", "h", R"([""])", false},
        {"dan", "Dan", "d@example.org", "h", R"(["dev"])", false},
    };
    for (const auto& user : users) ASSERT_TRUE(insertUser(*db_, user));
    // Older rows may hold the disabled flag as a word.
    ASSERT_TRUE(db_->exec("UPDATE users SET disabled = 'true' WHERE username = 'dan'"));
  }

  std::vector<std::string> names(const UserFilter& filter) {
    return testing::usernamesFound(*db_, filter);
  }

  TempDir dir_;
  HandlePtr db_;
};

using Names = std::vector<std::string>;

TEST_F(UserFilters, EachFilterMeansWhatTheApiShows) {
  struct Case {
    UserFilter filter;
    Names expected;
  };
  // Text is searched in username, display name and email without regard to case: CHLOÉ finds chloe
  // only through Chloé Dubois, corp.EXAMPLE finds bob only through the address. % and _ stand for
  // themselves. An empty text filters nothing, but an empty group asks for the name "" and so
  // finds 100%_sure, not bob with his empty list. A group must match whole, so de finds nobody,
  // yet an entry is split at its commas: "g,admins" puts ÉMILE in admins.
  const std::vector<Case> cases = {
      {{}, {"100%_sure", "alice", "bob", "chloe", "dan", "ÉMILE"}},  // byte order
      {{.text = "ALI"}, {"alice"}},
      {{.text = "corp.EXAMPLE"}, {"bob"}},
      {{.text = "CHLOÉ"}, {"chloe"}},
      {{.text = "émile"}, {"ÉMILE"}},
      {{.text = "%"}, {"100%_sure"}},
      {{.text = "_"}, {"100%_sure"}},
      {{.text = "example.org"}, {"100%_sure", "alice", "chloe", "dan", "ÉMILE"}},
      {{.text = ""}, {"100%_sure", "alice", "bob", "chloe", "dan", "ÉMILE"}},
      {{.group = "dev"}, {"alice", "dan"}},
      {{.group = "de"}, {}},
      {{.group = "a"}, {"ÉMILE"}},
      {{.group = "admins"}, {"alice", "ÉMILE"}},
      {{.group = ""}, {"100%_sure"}},
      {{.disabled = true}, {"bob", "dan"}},
      {{.disabled = false}, {"100%_sure", "alice", "chloe", "ÉMILE"}},
      {{.text = "d", .group = "dev", .disabled = true}, {"dan"}},
      {{.limit = 2}, {"100%_sure", "alice"}},
      {{.limit = 2, .offset = 2}, {"bob", "chloe"}},
      {{.offset = 4}, {"dan", "ÉMILE"}},
      {{.limit = 5, .offset = 50}, {}},
      // dormant accounts: those who signed in lately are left out, names
      // unknown here and all, byte for byte
      {{.recentSignIns = R"(["alice","dan","nobody","émile"])"},
       {"100%_sure", "bob", "chloe", "ÉMILE"}},
      {{.recentSignIns = "[]"}, {"100%_sure", "alice", "bob", "chloe", "dan", "ÉMILE"}},
      {{.disabled = true, .recentSignIns = R"(["bob"])"}, {"dan"}},
      {{.recentSignIns = R"(["100%_sure"])", .limit = 2, .offset = 1}, {"bob", "chloe"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(c.filter), c.expected)
        << c.filter.text.value_or("-") << " " << c.filter.group.value_or("-");
    auto counted = countUsers(*db_, c.filter);
    ASSERT_TRUE(counted);
    // The count ignores paging: limit 5 at offset 50 lists nobody, yet countUsers answers 6. Hence
    // the comparison with the same filter without limit and offset.
    UserFilter unpaged = c.filter;
    unpaged.limit.reset();
    unpaged.offset = 0;
    EXPECT_EQ(*counted, static_cast<std::int64_t>(names(unpaged).size()));
  }
}

TEST_F(UserFilters, GroupMembersReadTheListAsTheApiDoes) {
  auto members = groupMembers(*db_, "admins");
  ASSERT_TRUE(members);
  std::sort(members->begin(), members->end());
  EXPECT_EQ(*members, (Names{"alice", "ÉMILE"}));
  EXPECT_TRUE(groupMembers(*db_, "admin")->empty());
  Names visited;
  ASSERT_TRUE(visitUserGroups(*db_, [&](std::string_view name, std::string_view groups) {
    if (name == "alice") visited.emplace_back(groups);
  }));
  EXPECT_EQ(visited, (Names{R"(["admins","dev"])"}));
}

TEST_F(UserFilters, EditUserWritesOnceOrNotAtAll) {
  // Counts alice's rows only, so the UPDATE of dan in SetUp cannot show up here.
  const auto syncRows = [this] {
    auto rows = db_->query(
        "SELECT COUNT(*) FROM sync_logs WHERE operation = 'UPDATE' AND username = 'alice'");
    EXPECT_TRUE(*rows->next());
    return rows->row().integer(0);
  };
  auto unchanged = editUser(*db_, "alice", [](EditableUser& fields) {
    EXPECT_EQ(fields.groups, R"(["admins","dev"])");
    fields.displayName = "ignored";  // answered false: nothing is written
    return false;
  });
  ASSERT_TRUE(unchanged && *unchanged);
  EXPECT_FALSE((*unchanged)->written);
  // The user handed back is the stored one, not the fields the callback changed.
  EXPECT_EQ((*unchanged)->user.displayName, "Alice Example");
  EXPECT_EQ(syncRows(), 0);

  auto edited = editUser(*db_, "alice", [](EditableUser& fields) {
    fields.displayName = "Alice Q.";
    fields.groups = R"(["ops"])";
    fields.disabled = true;
    return true;
  });
  ASSERT_TRUE(edited && *edited) << edited.error().message();
  EXPECT_TRUE((*edited)->written);
  EXPECT_EQ((*edited)->user.displayName, "Alice Q.");
  EXPECT_EQ((*edited)->user.groups, R"(["ops"])");
  EXPECT_TRUE((*edited)->user.disabled);
  EXPECT_EQ(syncRows(), 2);  // the log trigger, and again for the timestamp trigger's UPDATE
  EXPECT_EQ((*findUser(*db_, "alice"))->displayName, "Alice Q.");

  // An unknown name is not an error: the result succeeds and holds no user.
  auto missing = editUser(*db_, "nobody", [](EditableUser&) { return true; });
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(UserFilters, ConcurrentEditsEachApplyToTheOneBefore) {
  // Each thread appends one digit, 0 to 7, to bob's groups, which start as the two characters [].
  // Were two edits to read the same text, one digit would be lost and the size would fall short of
  // 2 + 8 = 10. The sum holds only up to ten threads, since the number 10 has two digits.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      auto edited = editUser(*db_, "bob", [i](EditableUser& fields) {
        fields.groups += std::to_string(i);  // a read-modify-write of the whole text
        return true;
      });
      EXPECT_TRUE(edited && *edited) << (edited ? "" : edited.error().message());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ((*findUser(*db_, "bob"))->groups.size(), 2U + kThreads);
}

TEST_F(UserFilters, ReplacePasswordHashNamesMissingUsers) {
  EXPECT_TRUE(*replacePasswordHash(*db_, "alice", "$new"));
  EXPECT_FALSE(*replacePasswordHash(*db_, "nobody", "$new"));
  EXPECT_EQ(testing::column(*db_,
                            "SELECT password_hash FROM users WHERE username IN ('alice', 'bob') "
                            "ORDER BY username"),
            (std::vector<std::string>{"$new", "h"}));
}

}  // namespace
}  // namespace quorvane::database
