#include "database/user_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/users.hpp"
#include "platform/letter_case.hpp"
#include "platform/process.hpp"
#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::initQuietly;
using testing::TempDir;
using Names = std::vector<std::string>;

struct Person {
  std::string username;
  std::string displayName;
  std::string email;
};

std::shared_ptr<const UserSearchIndex> indexOf(const std::vector<Person>& people,
                                               SearchPoint point = {}) {
  UserSearchIndex::Builder builder(point);
  for (const Person& person : people) {
    const std::string quoted = "\"" + person.username + "\"";
    builder.add({quoted, person.username, person.displayName, person.email});
  }
  return builder.finish();
}

// Every user of an index, in its order, as a JSON array of usernames.
std::string allOf(const UserSearchIndex& index) {
  std::vector<std::size_t> positions(index.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  return index.usernamesJson(positions);
}

std::string found(const UserSearchIndex& index, std::string_view q, std::int64_t skip = 0,
                  std::optional<std::int64_t> limit = std::nullopt) {
  return index.usernamesJson(index.matches(platform::searchFold(q), skip, limit));
}

const std::vector<Person> kPeople = {
    {"zoe", "Zoë", "zoë@bücher.example"},
    {"ab", "cd", "ef@x.org"},
    {"therese", "Thérèse", "t@example.org"},
    {"Bob", "Bob Bobson", "bob@bob.example"},
    {"b", "", ""},
    {"jana", "Jana Straße", "jana@example.org"},
    {"renee", "Rene\u0301e", "r@example.org"},
};

TEST(UserSearchIndex, HoldsUsersInByteOrderAndMatchesEachFieldApart) {
  const auto index = indexOf(kPeople);
  EXPECT_EQ(allOf(*index), R"(["Bob","ab","b","jana","renee","therese","zoe"])");
  const struct {
    const char* q;
    const char* expected;
  } cases[] = {
      {"therese", R"(["therese"])"},
      {"THÉRÈSE", R"(["therese"])"},
      {"renée", R"(["renee"])"},
      {"bucher", R"(["zoe"])"},
      {"straße", R"(["jana"])"},
      {"STRASSE", "[]"},  // simple folding: ß is not ss
      {"b", R"(["Bob","ab","b","zoe"])"},
      {"bob", R"(["Bob"])"},  // found three times in one user, counted once
      {"bcd", "[]"},          // never across the end of a field
      {"dEF", "[]"},
      {"orgBob", "[]"},  // nor across the end of a user
      {".org", R"(["ab","jana","renee","therese"])"},
      {"ef@x.org", R"(["ab"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(*index, c.q), c.expected) << c.q;
    EXPECT_EQ(index->count(platform::searchFold(c.q)),
              static_cast<std::int64_t>(index->matches(platform::searchFold(c.q), 0, {}).size()))
        << c.q;
  }
  EXPECT_EQ(found(*index, ".org", 1, 2), R"(["jana","renee"])");
  EXPECT_EQ(found(*index, ".org", 3, 5), R"(["therese"])");
  EXPECT_EQ(found(*index, ".org", 9, 5), "[]");
  EXPECT_EQ(found(*index, ".org", 0, 0), "[]");
}

TEST(UserSearchIndex, SearchesOnlyWhatItCanLookUp) {
  EXPECT_TRUE(UserSearchIndex::searchable("A"));
  EXPECT_FALSE(UserSearchIndex::searchable(""));
  EXPECT_FALSE(UserSearchIndex::searchable(std::string_view("A\0B", 3)));
  const auto empty = indexOf({});
  EXPECT_EQ(empty->count("A"), 0);
  EXPECT_EQ(allOf(*empty), "[]");
}

// An index with changes taken in is the index of the users after them.
TEST(UserSearchIndex, ChangesTakenInGiveTheIndexOfTheChangedUsers) {
  using Change = UserSearchIndex::Change;
  const auto gone = [](std::string name) { return Change{std::move(name), std::nullopt, "", ""}; };
  const auto put = [](const Person& person) {
    return Change{person.username, "\"" + person.username + "\"", person.displayName, person.email};
  };
  const struct {
    const char* what;
    std::vector<Change> changes;
    std::vector<Person> after;
  } cases[] = {
      {"nothing", {}, kPeople},
      {"a new first and a new last",
       {put({"AAA", "First", "f@x"}), put({"zzz", "Last", "l@x"})},
       [] {
         auto people = kPeople;
         people.push_back({"AAA", "First", "f@x"});
         people.push_back({"zzz", "Last", "l@x"});
         return people;
       }()},
      {"one gone, one changed, one gone that never was",
       {gone("b"), put({"jana", "Jana Strasse", "j@x"}), gone("nobody")},
       {kPeople[0],
        kPeople[1],
        kPeople[2],
        kPeople[3],
        {"jana", "Jana Strasse", "j@x"},
        kPeople[6]}},
      {"everyone gone",
       {gone("zoe"), gone("ab"), gone("therese"), gone("Bob"), gone("b"), gone("jana"),
        gone("renee")},
       {}},
  };
  const auto before = indexOf(kPeople, {1, 10});
  for (const auto& c : cases) {
    const auto after = before->withChanges({2, 12}, c.changes);
    const auto expected = indexOf(c.after);
    EXPECT_EQ(after->point().version, 2) << c.what;
    EXPECT_EQ(after->point().lastChange, 12) << c.what;
    EXPECT_EQ(allOf(*after), allOf(*expected)) << c.what;
    for (const char* q : {"b", ".org", "strasse", "straße", "@x", "first", "e"}) {
      EXPECT_EQ(found(*after, q), found(*expected, q)) << c.what << " " << q;
    }
  }
  EXPECT_EQ(allOf(*before), allOf(*indexOf(kPeople)));  // unchanged itself
}

// One thread builds at a time: one that comes while another builds waits for
// it and takes what it built instead of building one more beside it.
TEST(UserSearchCache, BuildsNeverRunTwoAtATime) {
  UserSearchCache cache;
  testing::Gate gate;
  std::atomic<int> building = 0;
  std::atomic<int> overlaps = 0;
  const auto build = [&](const UserSearchCache::IndexPtr& /*latest*/)
      -> platform::Result<UserSearchCache::IndexPtr> {
    if (++building > 1) ++overlaps;
    gate.arriveAndWait();
    --building;
    return indexOf(kPeople, {7, 1});
  };
  constexpr int kThreads = 4;
  std::vector<UserSearchCache::IndexPtr> got(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  threads.emplace_back([&] { got[0] = *cache.refresh(build); });
  ASSERT_TRUE(gate.waitForArrivals(1));
  for (int i = 1; i < kThreads; ++i) {
    threads.emplace_back([&, i] { got[i] = *cache.refresh(build); });
  }
  // The others, most likely waiting by now, come before the build ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate.open();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  for (const auto& index : got) {
    ASSERT_TRUE(index);
    EXPECT_EQ(index->point().version, 7);
  }
  EXPECT_EQ(cache.latest(), got[0]);
  // A failed build keeps the latest.
  const auto failed = cache.refresh([](const UserSearchCache::IndexPtr& latest) {
    EXPECT_NE(latest, nullptr);
    return platform::Result<UserSearchCache::IndexPtr>(platform::Error("no"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(cache.latest(), got[0]);
}

// The search through the index finds, counts and pages exactly what the
// folding function finds in SQL, for texts of every kind.
class SearchedTable : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = initQuietly(dir_ / "q.db");
    ASSERT_TRUE(db_);
    const std::vector<UserFields> users = {
        {"alice", "Alice Example", "alice@example.org", "h", R"(["dev"])", false},
        {"Ángel", "ÁNGEL ÖZTÜRK", "angel@example.org", "h", "[]", true},
        {"therese", "Thérèse Martin", "t.martin@example.org", "h", "[]", false},
        {"tmuller", "Tomás Müller", "muller@example.org", "h", R"(["dev"])", false},
        {"hmueller", "Hans Mueller", "HM@example.org", "h", "[]", false},
        {"jana", "Jana Straße", "jana@example.org", "h", "[]", false},
        {"kstrasse", "Karl STRASSE", "karl@example.org", "h", "[]", true},
        {"zoe", "Zoë", "zoë@bücher.example", "h", "[]", false},
        {"renee", "Rene\u0301e", "renee@example.org", "h", "[]", false},
        {"greek", "Σίσυφος ΣΊΣΥΦΟΣ", "sisyphus@example.org", "h", "[]", false},
        {"odd", "Bad \xff byte", "odd\tname@example.org", "h", "[]", false},
        {"100%_sure", "Percent_Underscore", "p@example.org", "h", "[]", false},
        {"empty", "", "", "h", "[]", false},
        {"ǅemal", "ǅemal ǈuba", "dz@example.org", "h", "[]", false},
        // A username that JSON has to escape, and that is not UTF-8.
        {"q\"uo\\te\x01\xfe", "Tricky", "tricky@example.org", "h", "[]", false},
    };
    for (const auto& user : users) ASSERT_TRUE(insertUser(*db_, user));
  }

  // What the SQL function finds, the reference.
  Names byFunction(const std::string& q, const std::string& extra = "") {
    Names names;
    auto rows = db_->query(
        "SELECT username FROM users WHERE (quorvane_contains(username, ?1) OR "
        "quorvane_contains(displayname, ?1) OR quorvane_contains(email, ?1))" +
            extra + " ORDER BY username",
        {std::string_view(q)});
    EXPECT_TRUE(rows);
    while (rows && *rows->next()) names.push_back(rows->row().text(0));
    return names;
  }

  // The database's latest index is the one of the table as it is.
  void expectCurrentIndex(const std::string& after) {
    const auto index = db_->userSearch().latest();
    ASSERT_TRUE(index) << after;
    EXPECT_EQ(std::to_string(index->point().version),
              testing::column(*db_, "SELECT version FROM users_search_version").at(0))
        << after;
    EXPECT_EQ(allOf(*index), testing::column(*db_,
                                             "SELECT json_group_array(username) FROM "
                                             "(SELECT username FROM users ORDER BY username)")
                                 .at(0))
        << after;
  }

  Names names(const UserFilter& filter) { return testing::usernamesFound(*db_, filter); }

  // Every needle: each piece of one to four bytes of every field, in its
  // own case and in both others, and texts chosen for what they fold to.
  std::set<std::string> needles() {
    std::set<std::string> all = {"ß",  "SS",  "ẞ",   "e\u0301", "\u0301", "\xff",   "\t",
                                 "%",  "_",   "é",   "ς",       "σ",      "Σ",      "ǆ",
                                 "Ǆ",  "ǅ",   "@",   ".",       "x\xcc",  "\xcc",   "ü",
                                 "ue", "ORG", "e.o", "nobody",  " ",      "é\u0301"};
    auto rows = db_->query("SELECT username, displayname, email FROM users");
    while (rows && *rows->next()) {
      for (int field = 0; field < 3; ++field) {
        const std::string text = rows->row().text(field);
        for (std::size_t at = 0; at < text.size(); ++at) {
          for (std::size_t length = 1; length <= 4 && at + length <= text.size(); ++length) {
            const std::string piece = text.substr(at, length);
            all.insert(piece);
            all.insert(platform::goLower(piece));
            all.insert(platform::searchFold(piece));
          }
        }
      }
    }
    return all;
  }

  TempDir dir_;
  HandlePtr db_;
};

// names[first, last), as far as there are names.
Names slice(const Names& names, std::size_t first, std::size_t last) {
  const std::size_t end = std::min(last, names.size());
  return first < end ? Names(names.begin() + static_cast<std::ptrdiff_t>(first),
                             names.begin() + static_cast<std::ptrdiff_t>(end))
                     : Names();
}

TEST_F(SearchedTable, FindsCountsAndPagesWhatTheFoldingFunctionFinds) {
  for (const std::string& q : needles()) {
    const Names expected = byFunction(q);
    EXPECT_EQ(names({.text = q}), expected) << q;
    EXPECT_EQ(*countUsers(*db_, {.text = q}), static_cast<std::int64_t>(expected.size())) << q;
    EXPECT_EQ(names({.text = q, .limit = 2, .offset = 1}), slice(expected, 1, 3)) << q;
    EXPECT_EQ(*countUsers(*db_, {.text = q, .limit = 2, .offset = 1}),
              static_cast<std::int64_t>(expected.size()))
        << q;
    // With another condition, which SQL applies to the users the index found.
    const Names enabled = byFunction(q, " AND disabled = 0");
    EXPECT_EQ(names({.text = q, .disabled = false}), enabled) << q;
    EXPECT_EQ(*countUsers(*db_, {.text = q, .disabled = false}),
              static_cast<std::int64_t>(enabled.size()))
        << q;
    EXPECT_EQ(names({.text = q, .disabled = false, .limit = 1, .offset = 1}), slice(enabled, 1, 2))
        << q;
  }
  expectCurrentIndex("the searches");
  // A text the index cannot look up is matched in SQL.
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(names({.text = withNul}), byFunction(withNul));
  EXPECT_EQ(names({.text = "\u0301"}).size(), 15U);  // folds to nothing: every user
}

// Changes the service does not make, through sqlite3 on the file, are
// searched at once: the new names are found, the old ones no longer.
TEST_F(SearchedTable, FindsWhatSqliteChangedOutsideAndNotWhatWasThere) {
  const std::string path = dir_ / "q.db";
  const auto outside = [&path](const std::string& sql) {
    const auto run = platform::runProcess("sqlite3", {path, sql});
    ASSERT_TRUE(run.ok()) << sql << ": " << run.output;
  };
  struct Step {
    std::string sql;
    std::vector<std::pair<std::string, Names>> searches;
  };
  const std::vector<Step> steps = {
      {"", {{"thérèse m", {"therese"}}, {"quux", {}}}},
      {"UPDATE users SET displayname = 'Zed Quux' WHERE username = 'therese'",
       {{"thérèse m", {}}, {"quux", {"therese"}}, {"martin", {"therese"}}}},
      {"UPDATE users SET email = 'zed@quux.example' WHERE username = 'therese'",
       {{"martin", {}}, {"QUUX", {"therese"}}}},
      {"INSERT INTO users (username, displayname, email, password_hash) "
       "VALUES ('new', 'Neue Quux', 'n@example.org', 'h')",
       {{"quux", {"new", "therese"}}}},
      {"DELETE FROM users WHERE username = 'therese'", {{"quux", {"new"}}, {"zed", {}}}},
      {"INSERT OR REPLACE INTO users (username, displayname, email, password_hash) "
       "VALUES ('new', 'Replaced', 'r@example.org', 'h')",
       {{"quux", {}}, {"replaced", {"new"}}}},
      {"UPDATE users SET username = 'aaa-renamed' WHERE username = 'new'",
       {{"replaced", {"aaa-renamed"}}, {"new", {}}}},
      {"UPDATE users SET groups = '[\"x\"]', disabled = 1 WHERE username = 'alice'",
       {{"alice", {"alice"}}}},
      // More changes than the index takes in: it is read anew.
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
       "INSERT INTO users (username, displayname, email, password_hash) "
       "SELECT 'bulk' || i, 'Bulk ' || i, 'b' || i || '@example.org', 'h' FROM n",
       {{"bulk1499", {"bulk1499"}}, {"quux", {}}}},
      {"UPDATE users SET displayname = 'Many ' || username WHERE username LIKE 'bulk%'",
       {{"bulk 14", {}}, {"many bulk1499", {"bulk1499"}}}},
      // The changes' history lost: the index is read anew.
      {"DELETE FROM users_search_changes; "
       "UPDATE users SET displayname = 'After the loss' WHERE username = 'alice'",
       {{"loss", {"alice"}}, {"alice example", {}}}},
  };
  for (const Step& step : steps) {
    if (!step.sql.empty()) outside(step.sql);
    for (const auto& [q, expected] : step.searches) {
      EXPECT_EQ(names({.text = q}), expected) << step.sql << " / " << q;
      EXPECT_EQ(byFunction(q), expected) << step.sql << " / " << q;
      EXPECT_EQ(*countUsers(*db_, {.text = q}), static_cast<std::int64_t>(expected.size()))
          << step.sql << " / " << q;
    }
    expectCurrentIndex(step.sql);
  }
}

// A user with no username (a NULL, which only a hand edit writes) cannot be
// named in a page: the search matches in SQL then, as it always did.
TEST_F(SearchedTable, AUserWithoutAUsernameIsSearchedInSql) {
  ASSERT_TRUE(
      db_->exec("INSERT INTO users (username, displayname, email, password_hash) "
                "VALUES (NULL, 'Nameless Quux', 'n@example.org', 'h')"));
  EXPECT_EQ(*countUsers(*db_, {.text = "quux"}), 1);
  auto rows = findUsers(*db_, {.text = "quux"});
  ASSERT_TRUE(rows && *rows->next());
  EXPECT_EQ(rows->read()->displayName, "Nameless Quux");
}

// Searches while other threads write: each sees a state of the table, and
// the last sees all of it.
TEST_F(SearchedTable, SearchesWhileUsersAreWritten) {
  constexpr int kWriters = 2;
  constexpr int kUsersEach = 60;
  constexpr int kReaders = 3;
  std::vector<std::thread> threads;
  threads.reserve(kWriters + kReaders);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([this, w] {
      for (int i = 0; i < kUsersEach; ++i) {
        const std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_TRUE(insertUser(*db_, {name, "Written Quux", name + "@example.org", "h", "[]"}));
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([this] {
      std::int64_t last = 0;
      for (int i = 0; i < 40; ++i) {
        auto counted = countUsers(*db_, {.text = "quux"});
        ASSERT_TRUE(counted);
        EXPECT_GE(*counted, last);  // users are only added
        last = *counted;
        const Names page = names({.text = "quux", .limit = 5});
        EXPECT_LE(page.size(), 5U);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*countUsers(*db_, {.text = "quux"}), kWriters * kUsersEach);
  EXPECT_EQ(names({.text = "written quux"}), byFunction("written quux"));
}

}  // namespace
}  // namespace quorvane::database
