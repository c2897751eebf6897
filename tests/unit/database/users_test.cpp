#include "database/users.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <vector>

#include "platform/text.hpp"
#include "test_support.hpp"

namespace quorvane::database {
namespace {

using testing::initQuietly;
using testing::TempDir;

// A row that cannot be read fails the test but does not end the walk, so the names after it are
// still collected.
std::vector<std::string> listedNames(Handle& db) {
  std::vector<std::string> names;
  auto rows = listUsers(db);
  EXPECT_TRUE(rows) << rows.error().message();
  while (rows && *rows->next()) {
    auto user = rows->read();
    EXPECT_TRUE(user) << user.error().message();
    if (user) names.push_back(user->username);
  }
  return names;
}

// dir_ is declared before db_, so db_ is destroyed first and lets go of the database while its
// directory object still exists.
class UsersTable : public ::testing::Test {
 protected:
  void SetUp() override { db_ = initQuietly(dir_ / "q.db"); }

  TempDir dir_;
  HandlePtr db_;
};

TEST_F(UsersTable, InsertFindListAndDelete) {
  ASSERT_TRUE(insertUser(*db_, {"bob", "Bob", "bob@x.org", "$digest-b", "[]", true}));
  ASSERT_TRUE(insertUser(*db_, {"Alice", "Alice", "a@x.org", "$digest-a", "[\"dev\"]", false}));

  auto found = findUser(*db_, "bob");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->displayName, "Bob");
  EXPECT_EQ((*found)->email, "bob@x.org");
  EXPECT_EQ((*found)->groups, "[]");
  EXPECT_TRUE((*found)->disabled);
  EXPECT_EQ((*found)->createdAt.size(), 19U);  // CURRENT_TIMESTAMP text

  EXPECT_EQ(listedNames(*db_), (std::vector<std::string>{"Alice", "bob"}));  // byte order
  EXPECT_TRUE(*userExists(*db_, "Alice"));
  EXPECT_FALSE(*userExists(*db_, "alice"));  // names compare byte for byte

  EXPECT_EQ(*deleteUnlessLast(*db_, "bob"), Deletion::deleted);
  EXPECT_EQ(*deleteUnlessLast(*db_, "bob"), Deletion::notFound);
  EXPECT_FALSE(findUser(*db_, "bob")->has_value());
  // Alice is the last one now: she stays.
  EXPECT_EQ(*deleteUnlessLast(*db_, "Alice"), Deletion::lastUser);
  EXPECT_EQ(listedNames(*db_), std::vector<std::string>{"Alice"});
  // A missing name takes precedence over the last-user rule: with Alice alone in the table, the
  // answer is still notFound, not lastUser.
  EXPECT_EQ(*deleteUnlessLast(*db_, "nobody"), Deletion::notFound);
}

TEST_F(UsersTable, InsertRefusesATakenName) {
  ASSERT_TRUE(insertUser(*db_, {"bob", "Bob", "bob@x.org", "h", "[]", false}));
  const auto again = insertUser(*db_, {"bob", "Bob", "bob@x.org", "h", "[]", false});
  ASSERT_FALSE(again);
  // The message is SQLite's own text; the kind is what statusOf turns into 409.
  EXPECT_EQ(again.error().message(), "UNIQUE constraint failed: users.username");
  EXPECT_EQ(again.error().kind(), platform::ErrorKind::conflict);
}

TEST_F(UsersTable, AnUnreadableDisabledValueIsAReadError) {
  // Written with plain SQL because insertUser takes the flag as a bool. Words are not refused as
  // such: user_filters_test.cpp stores 'true' and finds that user among the disabled ones.
  ASSERT_TRUE(
      db_->exec("INSERT INTO users (username, displayname, email, password_hash, disabled) "
                "VALUES ('x', 'X', 'x@x.org', 'h', 'maybe')"));
  const auto found = findUser(*db_, "x");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find("couldn't convert \"maybe\" into type bool"),
            std::string::npos);
  auto rows = listUsers(*db_);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*rows->next());  // stepping works; reading the row does not
  EXPECT_FALSE(rows->read());
}

// A digest taken over from the users file replaces only the one the caller
// saw: a row changed since (a reset through the API) keeps its newer digest.
TEST_F(UsersTable, TakeOverWritesOnlyAChangedDigestOverTheOneSeen) {
  ASSERT_TRUE(insertUser(*db_, {"bob", "Bob", "bob@x.org", "old", "[]", false}));
  const auto updates = [&] {
    auto rows = db_->query("SELECT COUNT(*) FROM sync_logs WHERE operation = 'UPDATE'");
    EXPECT_TRUE(*rows->next());
    return rows->row().integer(0);
  };
  const auto takeOver = [&](std::string_view digest, std::string_view seen) {
    auto import = UserImport::begin(*db_);
    EXPECT_TRUE(import);
    auto taken = import->takeOverPassword("bob", digest, seen);
    EXPECT_TRUE(taken && import->commit());
    return taken && *taken;
  };
  EXPECT_FALSE(takeOver("old", "old"));
  EXPECT_EQ(updates(), 0);
  EXPECT_FALSE(takeOver("new", "other"));
  EXPECT_EQ(updates(), 0);
  EXPECT_TRUE(takeOver("new", "old"));
  EXPECT_GT(updates(), 0);
  EXPECT_EQ(testing::column(*db_, "SELECT password_hash FROM users WHERE username = 'bob'"),
            (std::vector<std::string>{"new"}));
}

// A large table is read in ranges of rowids on several connections at once:
// every row comes once, with its columns, however the rowids have gaps; and
// the rows of some users by name.
TEST_F(UsersTable, ALargeTableIsReadWholeInRangesAndUsersByName) {
  constexpr int kUsers = 20000;
  ASSERT_TRUE(db_->exec(
      "INSERT INTO users (username, displayname, email, password_hash, groups, disabled, "
      "attributes) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "SELECT 'user' || i, 'User ' || i, 'user' || i || '@x.org', '$d' || i, '[\"dev\"]', "
      "i % 7 = 0, CASE WHEN i % 5 = 0 THEN '{\"locale\":\"en\"}' ELSE '' END FROM n",
      {std::int64_t{kUsers - 1}}));
  // Gaps in the rowids, at the start and between.
  ASSERT_TRUE(db_->exec("DELETE FROM users WHERE rowid < 300 OR rowid % 11 = 0"));
  auto expected = testing::column(
      *db_,
      "SELECT username || '|' || displayname || '|' || email || '|' || password_hash || '|' "
      "|| groups || '|' || disabled || '|' || attributes FROM users");
  std::sort(expected.begin(), expected.end());
  for (const std::size_t hint : {std::size_t{0}, std::size_t{kUsers}}) {
    auto rows = readFileRows(*db_, hint);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> got;
    for (const UserFields& row : rows->rows()) {
      got.push_back(platform::concat(row.username, "|", row.displayName, "|", row.email, "|",
                                     row.passwordHash, "|", row.groups, "|", row.disabled ? 1 : 0,
                                     "|", row.attributes));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "hint " << hint;
  }
  const std::vector<std::string> names{"user399", "nobody", "user1001"};
  auto some = fileRowsOf(*db_, names);
  ASSERT_TRUE(some);
  ASSERT_EQ(some->rows().size(), 2U);
  EXPECT_EQ(some->rows()[0].username, "user399");
  EXPECT_TRUE(some->rows()[0].disabled);
  EXPECT_EQ(some->rows()[1].username, "user1001");
  EXPECT_EQ(some->rows()[1].passwordHash, "$d1001");
}

TEST_F(UsersTable, VisitGivesTheFileColumnsAndNamesTheFailingStep) {
  ASSERT_TRUE(insertUser(*db_, {"bob", "Bob", "bob@x.org", "h", "[\"a\"]", true}));
  std::vector<std::string> seen;
  // The fields are joined into an owned text inside the callback, so nothing in seen refers to the
  // row after the visit has moved on.
  ASSERT_TRUE(visitUsersForFile(*db_, [&](const UserFields& user) {
    seen.push_back(std::string(user.username) + "|" + std::string(user.displayName) + "|" +
                   std::string(user.email) + "|" + std::string(user.passwordHash) + "|" +
                   std::string(user.groups) + "|" + (user.disabled ? "1" : "0"));
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"bob|Bob|bob@x.org|h|[\"a\"]|1"}));

  ASSERT_TRUE(db_->exec("UPDATE users SET disabled = 'maybe'"));
  const auto visited = visitUsersForFile(*db_, [](const UserFields&) {});
  ASSERT_FALSE(visited);
  // rfind with position 0 looks only at the start, so this asks for the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(visited.error().message().rfind("failed to scan user row: ", 0), 0U);

  EXPECT_EQ(visited.error().kind(), platform::ErrorKind::internal);

  // With the table gone the failure comes before any row, and the wording changes from scanning a
  // row to querying users.
  ASSERT_TRUE(db_->exec("DROP TABLE users"));
  const auto missing = visitUsersForFile(*db_, [](const UserFields&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to query users: no such table: users");
}

// Another connection drops the table after the pooled connection read the
// schema: the statement prepares against the old schema and fails at its first
// step. Each query still reports it with its own wording, as a statement
// prepared against the current schema would.
class StaleSchema : public UsersTable {
 protected:
  // The visit must come first: it leaves a connection that has read the schema with the table in
  // it. The drop goes through a second Handle on the same file, which is destroyed when the
  // function returns.
  void dropUsersElsewhere() {
    ASSERT_TRUE(visitUsersForFile(*db_, [](const UserFields&) {}));  // the pool knows the table
    Handle other(dir_ / "q.db");
    ASSERT_TRUE(other.exec("DROP TABLE users"));
  }
};

TEST_F(StaleSchema, GenerationReportsTheQuery) {
  dropUsersElsewhere();
  const auto visited = visitUsersForFile(*db_, [](const UserFields&) {});
  ASSERT_FALSE(visited);
  EXPECT_EQ(visited.error().message(), "failed to query users: no such table: users");
}

TEST_F(StaleSchema, ImportReportsThePreparation) {
  dropUsersElsewhere();
  // The import fails at begin, before any put, so the caller gets no import object to work with.
  auto import = UserImport::begin(*db_);
  ASSERT_FALSE(import);
  EXPECT_EQ(import.error().message(), "failed to prepare statement: no such table: users");
}

TEST_F(StaleSchema, ListingAndLookupReportTheQuery) {
  dropUsersElsewhere();
  const auto listed = listUsers(*db_);
  ASSERT_FALSE(listed);
  // Both calls pass SQLite's text on as it is, without the prefix that visitUsersForFile adds.
  EXPECT_EQ(listed.error().message(), "no such table: users");
  const auto found = findUser(*db_, "bob");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "no such table: users");
}

// The attributes column: written only by the statements that name it, read
// by every way a user is read, kept apart from the base routes' statements.
TEST_F(UsersTable, AttributesAreStoredReadAndReplaced) {
  const std::string locale = R"({"locale":"en-US"})";
  ASSERT_TRUE(insertUser(*db_, {"b", "B", "b@x.org", "h", "[]", false, locale}));
  ASSERT_TRUE(insertUser(*db_, {"a", "A", "a@x.org", "h", "[]", false}));
  ASSERT_TRUE(insertUser(*db_, {"c", "C", "c@x.org", "h", "[]", false, R"({"nickname":"c"})"}));
  EXPECT_EQ((*findUser(*db_, "b"))->attributes, locale);
  EXPECT_EQ((*findUser(*db_, "a"))->attributes, "");

  // The list merges the attributes of the users that have some.
  auto rows = listUsers(*db_);
  ASSERT_TRUE(rows);
  std::vector<std::string> listed;
  while (*rows->next()) listed.push_back(rows->read()->attributes);
  EXPECT_EQ(listed, (std::vector<std::string>{"", locale, R"({"nickname":"c"})"}));
  auto found = findUsers(*db_, {.text = std::string("B")});
  ASSERT_TRUE(found && *found->next());
  EXPECT_EQ(found->read()->attributes, locale);

  std::map<std::string, std::string> attributes;
  const auto stored = readFileRows(*db_);
  for (const auto& row : stored->rows()) attributes[std::string(row.username)] = row.attributes;
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{
                            {"a", ""}, {"b", locale}, {"c", R"({"nickname":"c"})"}}));
  const auto updates = [&] {
    auto counted = db_->query("SELECT COUNT(*) FROM sync_logs WHERE operation = 'UPDATE'");
    return *counted->next() ? counted->row().integer(0) : -1;
  };
  const auto takeOver = [&](std::string_view taken, std::string_view seen) {
    auto import = UserImport::begin(*db_);
    auto changed = import->takeOverAttributes("b", taken, seen);
    EXPECT_TRUE(changed && import->commit());
    return changed && *changed;
  };
  EXPECT_FALSE(takeOver("", R"({"nickname":"b"})"));  // not what the row holds: nothing written
  EXPECT_EQ(updates(), 0);
  ASSERT_TRUE(takeOver("", locale));
  EXPECT_EQ((*findUser(*db_, "b"))->attributes, "");
  const auto written = updates();
  EXPECT_GT(written, 0);
  EXPECT_FALSE(takeOver("", ""));  // the same: nothing written
  EXPECT_EQ(updates(), written);

  auto edited = editUser(*db_, "a", [&](EditableUser& fields) {
    EXPECT_EQ(fields.attributes, "");
    fields.attributes = locale;
    return true;
  });
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ((*edited)->user.attributes, locale);

  // An import replaces the whole row: a user imported without attributes has none.
  auto import = UserImport::begin(*db_);
  ASSERT_TRUE(import);
  ASSERT_TRUE(import->put({"a", "A", "a@x.org", "h", "[]", false}));
  ASSERT_TRUE(import->put({"d", "D", "d@x.org", "h", "[]", false, locale}));
  ASSERT_TRUE(import->commit());
  EXPECT_EQ((*findUser(*db_, "a"))->attributes, "");
  EXPECT_EQ((*findUser(*db_, "d"))->attributes, locale);
}

TEST_F(UsersTable, ImportIsAllOrNothingAndReplacesByName) {
  ASSERT_TRUE(insertUser(*db_, {"bob", "Old", "old@x.org", "h0", "[]", false}));
  {
    // The inner block destroys this import before carol is looked up and before the next import
    // begins.
    auto import = UserImport::begin(*db_);
    ASSERT_TRUE(import) << import.error().message();
    ASSERT_TRUE(import->put({"carol", "Carol", "c@x.org", "h1", "[]", false}));
    // no commit: rolled back
  }
  EXPECT_FALSE(*userExists(*db_, "carol"));

  auto import = UserImport::begin(*db_);
  ASSERT_TRUE(import);
  // bob is in the table already, so put replaces his row; insertUser with a taken name fails
  // instead.
  ASSERT_TRUE(import->put({"bob", "Bob", "bob@x.org", "h2", "[\"dev\"]", true}));
  ASSERT_TRUE(import->commit());
  const auto bob = findUser(*db_, "bob");
  ASSERT_TRUE(bob && bob->has_value());
  EXPECT_EQ((*bob)->displayName, "Bob");
  EXPECT_EQ((*bob)->groups, "[\"dev\"]");
  EXPECT_TRUE((*bob)->disabled);
}

}  // namespace
}  // namespace quorvane::database
