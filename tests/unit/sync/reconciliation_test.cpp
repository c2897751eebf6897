/*
 * Exercises the three-way comparison that settles differences between the users file, the users
 * table and the entries the service last wrote, and then the writing of the result to a database.
 * The reconcile tests work on in-memory values: they build a file, a table and an optional written
 * state, and compare the resulting decisions with expected outcomes. The apply tests go through a
 * real database in a fixed order: read the stored digests, reconcile, then apply, with a change or
 * a lock by someone else slipped in between where that matters. Two rule sets run through the same
 * inputs, kImportRules for the start and kTakeOverRules for a sync, so their differences show side
 * by side.
 */
#include "sync/reconciliation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "authelia/attributes_json.hpp"
#include "sync/engine_fixture.hpp"

namespace quorvane::sync {
namespace {

using authelia::UserEntry;
using authelia::UsersState;

// The canonical JSON of two sets of attributes, and none.
const std::string kEn = R"({"locale":"en"})";
const std::string kFr = R"({"locale":"fr"})";
const std::string kDe = R"({"locale":"de"})";

UserEntry entry(const std::string& username, const std::string& digest,
                const std::string& attributes = "") {
  UserEntry user{username, "Name " + username, digest, username + "@x.org", {"dev"}, false, {}};
  // The parsed result is dereferenced unchecked, so a non-empty argument must be valid attributes
  // JSON. An empty string stands for no attributes and skips the parser.
  if (!attributes.empty()) user.attributes = *authelia::attributesFromJson(attributes);
  return user;
}

// What the service wrote: these entries.
UsersState wrote(const std::vector<UserEntry>& users) { return UsersState::of("/u.yml", users); }

// One user both hold: the file's, the table's and what the service wrote
// (none: nothing known), and which values the sync takes over.
struct BothCase {
  // Added to the failure message, since the generated test names are bare indexes.
  const char* what;
  std::string fileDigest, fileAttributes;
  std::string tableDigest, tableAttributes;
  std::optional<std::pair<std::string, std::string>> written;  // digest, attributes
  // No value means the table's digest stays.
  std::optional<std::string> digestTaken;
  // No value and an empty string differ here: no value leaves the table's attributes alone, while
  // "" takes over their removal from the file.
  std::optional<std::string> attributesTaken;
};

class TakeOverTable : public ::testing::TestWithParam<BothCase> {};

// Digest and attributes are settled separately. A value of the file is taken when the table still
// holds what the service wrote: with $a$ written and $a$ in the table, the file's $portal$ wins;
// with $reset$ in the table, the table has moved on and nothing is taken. The last case does both
// at once, taking the digest while the attributes stay.
TEST_P(TakeOverTable, TakesTheNewerValues) {
  const auto& c = GetParam();
  const std::vector<UserEntry> file{entry("u", c.fileDigest, c.fileAttributes)};
  const StoredUsers table{{"u", {c.tableDigest, c.tableAttributes}}};
  std::optional<UsersState> written;
  if (c.written) written = wrote({entry("u", c.written->first, c.written->second)});
  const auto reconciliation = reconcile(file, table, written, kTakeOverRules);
  // Fatal on purpose: the next line indexes the first decision.
  ASSERT_EQ(reconciliation.decisions.size(), 1U);
  const auto& decision = reconciliation.decisions[0];
  EXPECT_EQ(decision.digest, c.digestTaken) << c.what;
  EXPECT_EQ(decision.attributes, c.attributesTaken) << c.what;
  // Tests whether the optionals hold a value, not whether the string is empty, so a removal of
  // attributes ("") still counts as taken over.
  const bool taken = c.digestTaken || c.attributesTaken;
  EXPECT_EQ(decision.outcome, taken ? Outcome::takenOver : Outcome::unchanged) << c.what;
  // The decision carries the row as it was read, not the new values, so that a take-over can later
  // be held back if the row has changed in the meantime.
  EXPECT_EQ(decision.seen,
            (database::DigestAndAttributes{c.tableDigest, c.tableAttributes, false}));
}

// Without a written state the file's differing values win, but its missing attributes do not clear
// the table's: there is no evidence that they were ever in the file. Cases are named by index
// because their descriptions contain spaces and punctuation, which gtest does not allow in test
// names.
INSTANTIATE_TEST_SUITE_P(
    Cases, TakeOverTable,
    ::testing::Values(
        BothCase{"the same", "$a$", kEn, "$a$", kEn, std::pair{"$a$", kEn}, {}, {}},
        BothCase{
            "a portal password", "$portal$", "", "$a$", "", std::pair{"$a$", ""}, "$portal$", {}},
        BothCase{"our old entry, reset through the API since",
                 "$a$",
                 "",
                 "$reset$",
                 "",
                 std::pair{"$a$", ""},
                 {},
                 {}},
        BothCase{"reset through the API and in the portal: the API's wins",
                 "$portal$",
                 "",
                 "$reset$",
                 "",
                 std::pair{"$a$", ""},
                 {},
                 {}},
        BothCase{"nothing known: the file's", "$portal$", kFr, "$a$", kEn, std::nullopt, "$portal$",
                 kFr},
        BothCase{
            "attributes edited by hand", "$a$", kFr, "$a$", kEn, std::pair{"$a$", kEn}, {}, kFr},
        BothCase{"attributes added by hand", "$a$", kFr, "$a$", "", std::pair{"$a$", ""}, {}, kFr},
        BothCase{
            "attributes removed by hand", "$a$", "", "$a$", kEn, std::pair{"$a$", kEn}, {}, ""},
        BothCase{"our attributes, changed through the API since",
                 "$a$",
                 kEn,
                 "$a$",
                 kDe,
                 std::pair{"$a$", kEn},
                 {},
                 {}},
        BothCase{"attributes set through the API, none in the file",
                 "$a$",
                 "",
                 "$a$",
                 kDe,
                 std::pair{"$a$", ""},
                 {},
                 {}},
        BothCase{"attributes changed through the API and by hand: the API's win",
                 "$a$",
                 kFr,
                 "$a$",
                 kDe,
                 std::pair{"$a$", kEn},
                 {},
                 {}},
        BothCase{
            "nothing known: a removal is not taken", "$a$", "", "$a$", kEn, std::nullopt, {}, {}},
        BothCase{"a portal password beside our attributes set anew through the API",
                 "$portal$",
                 kEn,
                 "$a$",
                 kDe,
                 std::pair{"$a$", kEn},
                 "$portal$",
                 {}}),
    [](const ::testing::TestParamInfo<BothCase>& info) { return std::to_string(info.index); });

// The start takes whole entries and users only the file holds, but never
// one of the service's own entries that the table has since changed or deleted.
TEST(Reconcile, TheImportTakesWholeEntriesAndNewUsersButNotOurSupersededOnes) {
  const std::vector<UserEntry> file{entry("kept", "$k$"), entry("portal", "$portal$", kFr),
                                    entry("deleted", "$d$"), entry("recreated", "$old$"),
                                    entry("new", "$n$")};
  const StoredUsers table{{"kept", {"$k$", ""}},
                          {"portal", {"$p$", kEn}},
                          {"recreated", {"$fresh$", ""}},
                          {"api-only", {"$x$", ""}}};
  const auto written = wrote({entry("kept", "$k$"), entry("portal", "$p$", kEn),
                              entry("deleted", "$d$"), entry("recreated", "$old$")});
  // Outcomes are listed in the order of the names checked below: the file's users in file order,
  // then the one only the table has. "recreated" shows the two rule sets apart: the file still has
  // the written $old$ while the table has $fresh$, so the import reports it superseded and a
  // take-over merely unchanged.
  for (const auto& [rules, outcomes] :
       {std::pair{kImportRules,
                  std::vector{Outcome::replaced, Outcome::replaced, Outcome::superseded,
                              Outcome::superseded, Outcome::takenIn, Outcome::tableOnly}},
        std::pair{kTakeOverRules,
                  std::vector{Outcome::unchanged, Outcome::takenOver, Outcome::superseded,
                              Outcome::unchanged, Outcome::leftOut, Outcome::tableOnly}}}) {
    const auto reconciliation = reconcile(file, table, written, rules);
    std::vector<Outcome> got;
    std::vector<std::string> names;
    for (const auto& decision : reconciliation.decisions) {
      got.push_back(decision.outcome);
      names.push_back(decision.username);
    }
    EXPECT_EQ(got, outcomes) << (rules.wholeEntries ? "import" : "take-over");
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "portal", "deleted", "recreated", "new",
                                               "api-only"}));
  }
  // Without a saved state every entry of the file is taken in.
  const auto unknown = reconcile(file, table, std::nullopt, kImportRules);
  // With no written state, "deleted" can't be told from a new user, so it is taken in along with
  // "new", and "recreated" is replaced like "kept" and "portal".
  EXPECT_EQ(unknown.count(Outcome::superseded), 0U);
  EXPECT_EQ(unknown.count(Outcome::takenIn), 2U);
  EXPECT_EQ(unknown.count(Outcome::replaced), 3U);
}

// The written states below hold the same digests from entry(), which is enabled. A file entry
// disabled afterwards must still be recognised as the service's own, so the flag plays no part in
// that match.
UserEntry disabledEntry(const std::string& username, const std::string& digest) {
  UserEntry user = entry(username, digest);
  user.disabled = true;
  return user;
}

// A start that finds a file the table is older than (the database restored
// from a copy, or the file edited by hand) gives back no access the file had
// taken away; a sync leaves who exists and who may sign in to the table.
TEST(Reconcile, TheImportKeepsAccessTheFileTookAway) {
  const std::vector<UserEntry> file{
      entry("newhire", "$n$"),               // created after the copy
      disabledEntry("disabled", "$old$"),    // our old entry, disabled in it
      disabledEntry("alreadyoff", "$old$"),  // the same, the row disabled too
      disabledEntry("offnow", "$o$"),        // disabled in the file, the same digest
  };
  const StoredUsers table{
      {"disabled", {"$new$", "", false}}, {"alreadyoff", {"$new$", "", true}},
      {"offnow", {"$o$", "", false}},     {"deleted", {"$d$", "", false}},
      {"deletedoff", {"$e$", "", true}},  {"created", {"$c$", "", false}},
  };
  const auto written =
      wrote({entry("disabled", "$old$"), entry("alreadyoff", "$old$"), entry("offnow", "$o$"),
             entry("deleted", "$d$"), entry("deletedoff", "$e$")});
  // Users missing from the file come last and sorted by name, not in the order the table is
  // spelled out above: created, deleted, deletedoff.
  const std::vector<std::string> names{"newhire", "disabled", "alreadyoff", "offnow",
                                       "created", "deleted",  "deletedoff"};
  // On import, "disabled" keeps the table's $new$ but takes the file's flag; "alreadyoff" has no
  // flag left to set, so it is plainly superseded; "offnow" has equal digests, so the whole entry
  // replaces the row, flag included. "deleted" was written with the same digest and is gone from
  // the file, so it comes back disabled, whereas "created" was never written and is left alone.
  for (const auto& [rules, outcomes] :
       {std::pair{kImportRules,
                  std::vector{Outcome::takenIn, Outcome::keptDisabled, Outcome::superseded,
                              Outcome::replaced, Outcome::tableOnly, Outcome::returnedDisabled,
                              Outcome::tableOnly}},
        std::pair{kTakeOverRules,
                  std::vector{Outcome::leftOut, Outcome::unchanged, Outcome::unchanged,
                              Outcome::unchanged, Outcome::tableOnly, Outcome::tableOnly,
                              Outcome::tableOnly}}}) {
    const auto reconciliation = reconcile(file, table, written, rules);
    std::vector<Outcome> got;
    std::vector<std::string> gotNames;
    for (const auto& decision : reconciliation.decisions) {
      got.push_back(decision.outcome);
      gotNames.push_back(decision.username);
    }
    EXPECT_EQ(got, outcomes) << (rules.wholeEntries ? "import" : "take-over");
    EXPECT_EQ(gotNames, names);
  }
  // Nothing known of what the service wrote: no user of the table is taken
  // for one the file lost.
  const auto unknown = reconcile(file, table, std::nullopt, kImportRules);
  EXPECT_EQ(unknown.count(Outcome::returnedDisabled), 0U);
  // These are "created", "deleted" and "deletedoff", now indistinguishable from users added
  // through the API.
  EXPECT_EQ(unknown.count(Outcome::tableOnly), 3U);
}

// Adds a real database to the comparison, with the fixture's db_, addUser and rows.
class ApplyTest : public EngineTest {};

TEST_F(ApplyTest, TakesAccessAwayAsDecidedAndCountsOnlyRowsItChanged) {
  addUser("deleted", "$d$");
  addUser("superseded", "$new$");
  const std::vector<UserEntry> file{disabledEntry("superseded", "$old$")};
  auto stored = database::digestsAndAttributes(*db_);
  ASSERT_TRUE(stored);
  const auto written = wrote({entry("deleted", "$d$"), entry("superseded", "$old$")});
  const auto reconciliation = reconcile(file, *stored, written, kImportRules);
  EXPECT_EQ(reconciliation.count(Outcome::returnedDisabled), 1U);
  EXPECT_EQ(reconciliation.count(Outcome::keptDisabled), 1U);
  auto changed = apply(*db_, reconciliation);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 2U);
  // Both digests are as they were added: taking access away sets the flag and must not bring back
  // the file's $old$.
  EXPECT_EQ(rows("SELECT username || '|' || password_hash || '|' || disabled FROM users "
                 "ORDER BY username"),
            (std::vector<std::string>{"deleted|$d$|1", "superseded|$new$|1"}));
  // a second run finds them disabled: nothing more to do
  auto again = database::digestsAndAttributes(*db_);
  ASSERT_TRUE(again);
  EXPECT_EQ(reconcile(file, *again, written, kImportRules).count(Outcome::returnedDisabled), 0U);
}

TEST_F(ApplyTest, WritesInOneTransactionAndKeepsRowsChangedSince) {
  addUser("alice", "$a$");
  addUser("bob", "$b$");
  const std::vector<UserEntry> file{entry("alice", "$portal$", kFr), entry("bob", "$portal$"),
                                    entry("carol", "$c$")};
  auto stored = database::digestsAndAttributes(*db_);
  ASSERT_TRUE(stored);
  // With nothing known, the file's values win for both alice and bob, while carol is left out
  // because a take-over creates no users.
  const auto reconciliation = reconcile(file, *stored, std::nullopt, kTakeOverRules);
  // bob's password is reset through the API between the read and the write.
  ASSERT_TRUE(db_->exec("UPDATE users SET password_hash = '$reset$' WHERE username = 'bob'"));
  auto changed = apply(*db_, reconciliation);
  ASSERT_TRUE(changed) << changed.error().message();
  // Just alice: bob's row no longer matches the $b$ recorded in his decision, so it is skipped
  // without failing the whole run.
  EXPECT_EQ(*changed, 1U);
  EXPECT_EQ(rows("SELECT username || '|' || password_hash || '|' || attributes FROM users "
                 "ORDER BY username"),
            (std::vector<std::string>{"alice|$portal$|" + kFr, "bob|$reset$|"}));

  // Reuses the snapshot from before both changes. All three are still written, so unlike a
  // take-over, an import's replacement does not depend on the row matching what was read.
  auto imported = apply(*db_, reconcile(file, *stored, std::nullopt, kImportRules));
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(*imported, 3U);
  EXPECT_EQ(rows("SELECT username || '|' || displayname || '|' || groups FROM users "
                 "ORDER BY username"),
            (std::vector<std::string>{"alice|Name alice|[\"dev\"]", "bob|Name bob|[\"dev\"]",
                                      "carol|Name carol|[\"dev\"]"}));
}

// Nothing to take over opens no transaction: a sync that only reads goes on
// while another program holds the write lock.
TEST_F(ApplyTest, NothingToWriteTakesNoLock) {
  addUser("alice", "$a$");
  const std::vector<UserEntry> file{entry("alice", "$a$"), entry("other", "$o$")};
  auto stored = database::digestsAndAttributes(*db_);
  ASSERT_TRUE(stored);
  // A second connection is needed, because a connection is not blocked by its own lock. BEGIN
  // IMMEDIATE takes SQLite's write lock at once, so a write through db_ could not go ahead until
  // the rollback.
  auto holder = database::Connection::open(db_->path());
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->runScript("BEGIN IMMEDIATE"));
  // Alice is the same on both sides and "other" is left out under these rules, so neither decision
  // asks for a write.
  auto changed = apply(*db_, reconcile(file, *stored, std::nullopt, kTakeOverRules));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 0U);
  ASSERT_TRUE((*holder)->runScript("ROLLBACK"));
}

}  // namespace
}  // namespace quorvane::sync
