#include "sync/reconciliation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "authelia/attributes_json.hpp"
#include "database/group_list.hpp"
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

// A row of the table: its digest, attributes and disabled flag; its other
// columns as entry() gives them to the file's user of that name.
struct Row {
  std::string username;
  std::string digest;
  std::string attributes = "";
  bool disabled = false;
};

StoredUsers tableOf(const std::vector<Row>& rows) {
  StoredUsers table;
  for (const Row& row : rows) {
    const UserEntry like = entry(row.username, row.digest);
    table.add({row.username, like.displayName, like.email, row.digest, R"(["dev"])", row.disabled,
               row.attributes});
  }
  return table;
}

// The row of that name; none when there is none.
const database::UserFields* rowOf(const StoredUsers& table, std::string_view username) {
  for (const auto& row : table.rows()) {
    if (row.username == username) return &row;
  }
  return nullptr;
}

// Each user's outcome in the order of names: unchanged for those the
// reconciliation gives no decision. The decisions come in that order too.
std::vector<Outcome> outcomesOf(const Reconciliation& reconciliation,
                                const std::vector<std::string>& names) {
  std::vector<Outcome> outcomes;
  std::size_t next = 0;
  for (const std::string& name : names) {
    const auto& decisions = reconciliation.decisions;
    if (next < decisions.size() && decisions[next].username == name) {
      outcomes.push_back(decisions[next++].outcome);
    } else {
      outcomes.push_back(Outcome::unchanged);
    }
  }
  EXPECT_EQ(next, reconciliation.decisions.size()) << "decisions out of order, or for others";
  return outcomes;
}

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

TEST_P(TakeOverTable, TakesTheNewerValues) {
  const auto& c = GetParam();
  const std::vector<UserEntry> file{entry("u", c.fileDigest, c.fileAttributes)};
  const StoredUsers table = tableOf({{"u", c.tableDigest, c.tableAttributes}});
  std::optional<UsersState> written;
  if (c.written) written = wrote({entry("u", c.written->first, c.written->second)});
  const auto reconciliation = reconcile(file, table, written, kTakeOverRules);
  const bool taken = c.digestTaken || c.attributesTaken;
  EXPECT_EQ(reconciliation.count(Outcome::takenOver), taken ? 1U : 0U) << c.what;
  EXPECT_EQ(reconciliation.count(Outcome::unchanged), taken ? 0U : 1U) << c.what;
  // Only a user whose values are taken has a decision.
  ASSERT_EQ(reconciliation.decisions.size(), taken ? 1U : 0U) << c.what;
  if (!taken) return;
  const auto& decision = reconciliation.decisions[0];
  EXPECT_EQ(decision.digest, c.digestTaken) << c.what;
  EXPECT_EQ(decision.attributes, c.attributesTaken) << c.what;
  EXPECT_EQ(decision.outcome, Outcome::takenOver) << c.what;
  EXPECT_EQ(decision.seen,
            (database::DigestAndAttributes{c.tableDigest, c.tableAttributes, false}));
  EXPECT_EQ(decision.entry->password, c.fileDigest);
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
  const StoredUsers table = tableOf(
      {{"kept", "$k$"}, {"portal", "$p$", kEn}, {"recreated", "$fresh$"}, {"api-only", "$x$"}});
  const auto written = wrote({entry("kept", "$k$"), entry("portal", "$p$", kEn),
                              entry("deleted", "$d$"), entry("recreated", "$old$")});
  const std::vector<std::string> names{"kept", "portal", "deleted", "recreated", "new", "api-only"};
  for (const auto& [rules, outcomes] :
       {std::pair{kImportRules,
                  std::vector{Outcome::unchanged, Outcome::replaced, Outcome::superseded,
                              Outcome::superseded, Outcome::takenIn, Outcome::tableOnly}},
        std::pair{kTakeOverRules,
                  std::vector{Outcome::unchanged, Outcome::takenOver, Outcome::superseded,
                              Outcome::unchanged, Outcome::leftOut, Outcome::tableOnly}}}) {
    const auto reconciliation = reconcile(file, table, written, rules);
    EXPECT_EQ(outcomesOf(reconciliation, names), outcomes)
        << (rules.wholeEntries ? "import" : "take-over");
  }
  // Without a saved state every entry of the file is taken in, but the one
  // the table holds as the file does is not written again.
  const auto unknown = reconcile(file, table, std::nullopt, kImportRules);
  EXPECT_EQ(unknown.count(Outcome::superseded), 0U);
  EXPECT_EQ(unknown.count(Outcome::takenIn), 2U);
  EXPECT_EQ(unknown.count(Outcome::replaced), 2U);
  EXPECT_EQ(unknown.count(Outcome::unchanged), 1U);
}

// What the start writes of a user both hold: the file's whole entry, unless
// the row already holds every value the entry would write. A row that
// differs in any one of them is never passed over.
struct ImportCase {
  const char* what;
  std::function<void(UserEntry&)> fileChange;  // what the file changed of the row's entry
  Outcome outcome;
};

class ImportTable : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ImportTable, WritesTheRowsThatDiffer) {
  const auto& c = GetParam();
  UserEntry inTable = entry("u", "$a$", kEn);
  inTable.groups = {"dev", "ops"};
  StoredUsers table;
  const std::string groups = R"(["dev","ops"])";
  table.add({"u", inTable.displayName, inTable.email, inTable.password, groups, false, kEn});
  UserEntry inFile = inTable;
  c.fileChange(inFile);
  // The service wrote the table's entry: the file's values are newer.
  const auto reconciliation = reconcile({inFile}, table, wrote({inTable}), kImportRules);
  EXPECT_EQ(reconciliation.count(c.outcome), 1U) << c.what;
  EXPECT_EQ(reconciliation.decisions.size(), c.outcome == Outcome::unchanged ? 0U : 1U) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportTable,
    ::testing::Values(
        ImportCase{"the same entry", [](UserEntry&) {}, Outcome::unchanged},
        ImportCase{"a digest the portal set", [](UserEntry& u) { u.password = "$portal$"; },
                   Outcome::replaced},
        ImportCase{"a display name", [](UserEntry& u) { u.displayName = "Other"; },
                   Outcome::replaced},
        ImportCase{"a display name of other letter case",
                   [](UserEntry& u) { u.displayName = "name u"; }, Outcome::replaced},
        ImportCase{"an e-mail address", [](UserEntry& u) { u.email = "u@y.org"; },
                   Outcome::replaced},
        ImportCase{"a group more", [](UserEntry& u) { u.groups.push_back("hr"); },
                   Outcome::replaced},
        ImportCase{"a group less", [](UserEntry& u) { u.groups.pop_back(); }, Outcome::replaced},
        ImportCase{"groups in another order",
                   [](UserEntry& u) {
                     u.groups = {"ops", "dev"};
                   },
                   Outcome::replaced},
        ImportCase{"disabled", [](UserEntry& u) { u.disabled = true; }, Outcome::replaced},
        ImportCase{"other attributes",
                   [](UserEntry& u) { u.attributes = *authelia::attributesFromJson(kFr); },
                   Outcome::replaced},
        ImportCase{"no attributes", [](UserEntry& u) { u.attributes = {}; }, Outcome::replaced}),
    [](const ::testing::TestParamInfo<ImportCase>& info) { return std::to_string(info.index); });

// The same through the table of a real database: the rows the start writes
// are exactly those that differ, users only the file holds are taken in and
// users only the table holds stay; the rows it does not write keep their
// times and log no change.
TEST(ImportWrites, OnlyTheRowsThatDiffer) {
  testing::TempDir dir;
  auto db = testing::initQuietly(dir / "q.db");
  ASSERT_TRUE(db);
  const auto attributesText = [](const UserEntry& user) {
    return user.attributes.empty() ? std::string() : authelia::attributesToJson(user.attributes);
  };
  const auto add = [&](const UserEntry& user) {
    auto import = database::UserImport::begin(*db);
    ASSERT_TRUE(import);
    ASSERT_TRUE(
        import->put({user.username, user.displayName, user.email, user.password,
                     database::writeGroupList(user.groups), user.disabled, attributesText(user)}));
    ASSERT_TRUE(import->commit());
  };
  std::vector<UserEntry> file;
  for (const char* name : {"same", "digest", "name", "email", "groups", "off", "attributes"}) {
    file.push_back(entry(name, "$a$", kEn));
    add(file.back());
  }
  add(entry("gone", "$g$"));
  file[1].password = "$portal$";
  file[2].displayName = "Renamed";
  file[3].email = "other@x.org";
  file[4].groups = {"dev", "hr"};
  file[5].disabled = true;
  file[6].attributes = *authelia::attributesFromJson(kFr);
  file.push_back(entry("new", "$n$"));
  ASSERT_TRUE(db->exec("UPDATE users SET created_at = '2000-01-01 00:00:00'"));
  const auto logged = [&] {
    auto counted = db->query("SELECT COUNT(*) FROM sync_logs");
    return *counted->next() ? counted->row().integer(0) : -1;
  };
  const auto before = logged();
  auto stored = database::readFileRows(*db);
  ASSERT_TRUE(stored);
  const auto reconciliation = reconcile(file, *stored, std::nullopt, kImportRules);
  EXPECT_EQ(outcomesOf(reconciliation, {"same", "digest", "name", "email", "groups", "off",
                                        "attributes", "new", "gone"}),
            (std::vector{Outcome::unchanged, Outcome::replaced, Outcome::replaced,
                         Outcome::replaced, Outcome::replaced, Outcome::replaced, Outcome::replaced,
                         Outcome::takenIn, Outcome::tableOnly}));
  auto changed = apply(*db, reconciliation);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 7U);
  EXPECT_EQ(logged() - before, 7);
  auto again = database::readFileRows(*db);
  ASSERT_TRUE(again);
  for (const UserEntry& user : file) {
    const auto* row = rowOf(*again, user.username);
    ASSERT_NE(row, nullptr) << user.username;
    EXPECT_EQ(row->passwordHash, user.password) << user.username;
    EXPECT_EQ(row->displayName, user.displayName) << user.username;
    EXPECT_EQ(row->email, user.email) << user.username;
    EXPECT_EQ(row->groups, database::writeGroupList(user.groups)) << user.username;
    EXPECT_EQ(row->disabled, user.disabled) << user.username;
    EXPECT_EQ(row->attributes, attributesText(user)) << user.username;
  }
  EXPECT_NE(rowOf(*again, "gone"), nullptr);
  auto untouched = db->query(
      "SELECT username FROM users WHERE created_at = '2000-01-01 00:00:00' "
      "ORDER BY username");
  ASSERT_TRUE(untouched);
  std::vector<std::string> names;
  while (*untouched->next()) names.push_back(untouched->row().text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"gone", "same"}));
  // A second import finds every row as the file has it: nothing to write.
  const auto second = reconcile(file, *again, std::nullopt, kImportRules);
  EXPECT_TRUE(second.decisions.size() == 1 && second.decisions[0].outcome == Outcome::tableOnly);
  EXPECT_EQ(second.count(Outcome::unchanged), file.size());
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
  const StoredUsers table = tableOf({
      {"disabled", "$new$", "", false},
      {"alreadyoff", "$new$", "", true},
      {"offnow", "$o$", "", false},
      {"deleted", "$d$", "", false},
      {"deletedoff", "$e$", "", true},
      {"created", "$c$", "", false},
  });
  const auto written =
      wrote({entry("disabled", "$old$"), entry("alreadyoff", "$old$"), entry("offnow", "$o$"),
             entry("deleted", "$d$"), entry("deletedoff", "$e$")});
  const std::vector<std::string> names{"newhire", "disabled", "alreadyoff", "offnow",
                                       "created", "deleted",  "deletedoff"};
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
    EXPECT_EQ(outcomesOf(reconciliation, names), outcomes)
        << (rules.wholeEntries ? "import" : "take-over");
  }
  // Nothing known of what the service wrote: no user of the table is taken
  // for one the file lost.
  const auto unknown = reconcile(file, table, std::nullopt, kImportRules);
  EXPECT_EQ(unknown.count(Outcome::returnedDisabled), 0U);
  EXPECT_EQ(unknown.count(Outcome::tableOnly), 3U);
}

// A file known to be exactly one the service wrote (a kill between a sync's
// commit and its rename kept the older one in place, or the service was
// killed before a change reached the file): no one else changed it, so the
// table is newer in everything. Whoever the file holds otherwise than the
// table stays as the table has them, and no one only the table holds was
// taken away from the file.
TEST(Reconcile, AFileOfTheServicesOwnTakesNothing) {
  const std::vector<UserEntry> file{
      entry("deletedsince", "$x$"),          // deleted through the API since
      disabledEntry("enabledsince", "$e$"),  // enabled through the API since
      entry("disabledsince", "$d$"),         // disabled through the API since
      entry("resetsince", "$old$"),          // a new digest through the API since
      entry("same", "$s$"),
  };
  const StoredUsers table = tableOf({
      {"enabledsince", "$e$", "", false},
      {"disabledsince", "$d$", "", true},
      {"resetsince", "$new$", "", false},
      {"same", "$s$", "", false},
      {"createdsince", "$c$", "", false},  // created since: the older file lacks them
  });
  // The state covers the file in place and the one the rename was to put there.
  const std::optional<UsersState> written =
      wrote({entry("deletedsince", "$x$"), entry("enabledsince", "$e$"),
             entry("disabledsince", "$d$"), entry("resetsince", "$old$"),
             entry("resetsince", "$new$"), entry("same", "$s$"), entry("createdsince", "$c$")});
  const std::vector<std::string> names{"deletedsince", "enabledsince", "disabledsince",
                                       "resetsince",   "same",         "createdsince"};
  Reconciler reconciler(table, written, kImportRules);
  for (const auto& user : file) reconciler.add(UserEntry(user));
  const auto ours = std::move(reconciler).finishForOwnFile();
  EXPECT_EQ(outcomesOf(ours, names),
            (std::vector{Outcome::superseded, Outcome::superseded, Outcome::superseded,
                         Outcome::superseded, Outcome::unchanged, Outcome::tableOnly}));
  EXPECT_EQ(ours.count(Outcome::superseded), 4U);
  EXPECT_EQ(ours.count(Outcome::unchanged), 1U);
  EXPECT_EQ(ours.count(Outcome::tableOnly), 1U);
  EXPECT_EQ(ours.count(Outcome::returnedDisabled) + ours.count(Outcome::keptDisabled) +
                ours.count(Outcome::replaced) + ours.count(Outcome::takenIn),
            0U);
  // The same file edited by others since: the rules decide, and the user
  // the file lacks though the service wrote them comes back disabled.
  const auto edited = reconcile(file, table, written, kImportRules);
  EXPECT_EQ(outcomesOf(edited, names),
            (std::vector{Outcome::superseded, Outcome::replaced, Outcome::replaced,
                         Outcome::superseded, Outcome::unchanged, Outcome::returnedDisabled}));
}

// Adds a real database to the comparison, with the fixture's db_, addUser and rows.
class ApplyTest : public EngineTest {};

TEST_F(ApplyTest, TakesAccessAwayAsDecidedAndCountsOnlyRowsItChanged) {
  addUser("deleted", "$d$");
  addUser("superseded", "$new$");
  const std::vector<UserEntry> file{disabledEntry("superseded", "$old$")};
  auto stored = database::readFileRows(*db_);
  ASSERT_TRUE(stored);
  const auto written = wrote({entry("deleted", "$d$"), entry("superseded", "$old$")});
  const auto reconciliation = reconcile(file, *stored, written, kImportRules);
  EXPECT_EQ(reconciliation.count(Outcome::returnedDisabled), 1U);
  EXPECT_EQ(reconciliation.count(Outcome::keptDisabled), 1U);
  auto changed = apply(*db_, reconciliation);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 2U);
  EXPECT_EQ(rows("SELECT username || '|' || password_hash || '|' || disabled FROM users "
                 "ORDER BY username"),
            (std::vector<std::string>{"deleted|$d$|1", "superseded|$new$|1"}));
  // a second run finds them disabled: nothing more to do
  auto again = database::readFileRows(*db_);
  ASSERT_TRUE(again);
  EXPECT_EQ(reconcile(file, *again, written, kImportRules).count(Outcome::returnedDisabled), 0U);
}

TEST_F(ApplyTest, WritesInOneTransactionAndKeepsRowsChangedSince) {
  addUser("alice", "$a$");
  addUser("bob", "$b$");
  const std::vector<UserEntry> file{entry("alice", "$portal$", kFr), entry("bob", "$portal$"),
                                    entry("carol", "$c$")};
  auto stored = database::readFileRows(*db_);
  ASSERT_TRUE(stored);
  const auto reconciliation = reconcile(file, *stored, std::nullopt, kTakeOverRules);
  // bob's password is reset through the API between the read and the write.
  ASSERT_TRUE(db_->exec("UPDATE users SET password_hash = '$reset$' WHERE username = 'bob'"));
  auto changed = apply(*db_, reconciliation);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 1U);
  EXPECT_EQ(rows("SELECT username || '|' || password_hash || '|' || attributes FROM users "
                 "ORDER BY username"),
            (std::vector<std::string>{"alice|$portal$|" + kFr, "bob|$reset$|"}));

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
  auto stored = database::readFileRows(*db_);
  ASSERT_TRUE(stored);
  auto holder = database::Connection::open(db_->path());
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->runScript("BEGIN IMMEDIATE"));
  auto changed = apply(*db_, reconcile(file, *stored, std::nullopt, kTakeOverRules));
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 0U);
  ASSERT_TRUE((*holder)->runScript("ROLLBACK"));
}

}  // namespace
}  // namespace quorvane::sync
